/*
 * Answers each question about the machine by passing it to a source of facts chosen when the
 * program is built, or to one handed in by the caller. Most answers go through NoDataAsEmpty, so a
 * machine that lacks a fact yields an empty value instead of an error; the rest are returned as
 * the source gave them.
 */
#include "system/manager.h"

#include "system/log.h"

#if defined(_WIN32)
#include "platform/wmi.h"
#include "system/wmi_facts.h"
#endif

namespace q9::system {

std::shared_ptr<platform::ISystemFacts> NativeSystemFacts() {
#if defined(_WIN32)
  // The interface and hostname functions are handed over uncalled; the source calls them when
  // asked.
  return std::make_shared<WmiSystemFacts>(platform::NewWmi(), platform::ListInterfaces, platform::PhysicalDnsHostname);
#else
  return platform::NewNativeSystemFacts(platform::SystemRoot());
#endif
}

namespace {
// A source with nothing for the fact: logged, and answered with empty texts and zeros.
template <class T>
Result<T> NoDataAsEmpty(Result<T> r, std::string_view operation, logger::Level level) {
  // Successes and all other errors pass unchanged. Only ErrNoData becomes T{}: 0 for a number,
  // false for a bool.
  if (r.ok() || !Is(r.error(), platform::ErrNoData)) return r;
  Q9_LOG_AT(log, level, "{}: no data", operation);
  return T{};
}
}  // namespace

Manager::Manager() : facts_(NativeSystemFacts()) {}

Manager::Manager(std::shared_ptr<platform::ISystemFacts> facts) : facts_(std::move(facts)) {}

Result<std::string> Manager::Hostname() { return facts_->Hostname(); }

std::string Manager::Platform() { return facts_->Platform(); }

std::string Manager::Arch() { return facts_->Arch(); }

Result<CpuInfoResult> Manager::CpuInfo() { return NoDataAsEmpty(facts_->CpuInfo(), "CpuInfo", logger::Level::Error); }

Result<uint64_t> Manager::Memory() { return NoDataAsEmpty(facts_->Memory(), "Memory", logger::Level::Error); }

Result<HwIdInfoResult> Manager::HwIdInfo() {
  return NoDataAsEmpty(facts_->HwIdInfo(), "HwIdInfo", logger::Level::Error);
}

Result<OsInfoResult> Manager::OsInfo() { return NoDataAsEmpty(facts_->OsInfo(), "OsInfo", logger::Level::Error); }

Result<int64_t> Manager::Uptime() { return NoDataAsEmpty(facts_->Uptime(), "Uptime", logger::Level::Error); }

Result<StorageInfoResult> Manager::StorageInfo() { return facts_->StorageInfo(); }

Result<bool> Manager::IsDiskEncrypted() {
  // Missing data reads as not encrypted, and is logged at Info rather than Error.
  return NoDataAsEmpty(facts_->IsDiskEncrypted(), "IsDiskEncrypted", logger::Level::Info);
}

Result<std::string> Manager::PrimaryIP() { return facts_->PrimaryIP(); }

Result<std::string> Manager::GetSystemVolumeUuid() { return facts_->GetSystemVolumeUuid(); }

}  // namespace q9::system
