// The machine's facts gathered from /proc, /sys, /etc, statvfs, libblkid and the interface list.
// Every file is read below a root folder, so that a test can point the gatherers at a small
// tree of its own.
#include "platform/system_facts.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "platform/file.h"

namespace q9::platform {

namespace fs = std::filesystem;

// An empty variable counts as unset, so the result is never an empty path.
std::string SystemRoot() {
  const char* root = std::getenv("Q9_SYSROOT");
  return root != nullptr && *root != '\0' ? root : "/";
}

namespace {

// Bounds the walks down through stacked devices, so that a loop or a very deep stack in the tree
// cannot keep them going.
constexpr int kMaxStackDepth = 16;

// The result of reading one small system file: its text, or why it could not be read.
struct ReadOutcome {
  // Empty whenever `error` is set, so callers that ignore the error see no partial content.
  std::string text;
  int error = 0;  // errno; ENOENT when the file is absent
};

// Reads until end-of-file rather than trusting a size, because files in /proc commonly report a
// size of 0.
ReadOutcome ReadSmallFile(const fs::path& path) {
  ReadOutcome out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      // What was read before the failure is discarded, so a truncated file cannot pass for a
      // complete one.
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error ReadError(const fs::path& path, int error) {
  return Errorf("failed to read '{}' ({})", path.string(), SystemErrorText(error));
}

Result<std::string> ReadRequired(const fs::path& path) {
  ReadOutcome r = ReadSmallFile(path);
  if (r.error != 0) return ReadError(path, r.error);
  // `r.text` is a member, which a plain return would copy; the move hands over its buffer.
  return std::move(r.text);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A sysfs attribute: its text without the line end the kernel appends, nothing else removed.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "KEY=value" lines of /etc/os-release, with shell quoting removed.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  // A later line with the same key replaces the earlier one. Blank lines, comments and lines
  // without "=" are skipped.
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimSpace(line.substr(0, eq)));
    std::string_view raw = TrimSpace(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      // Stops at the closing quote and drops whatever follows it; a missing closing quote takes
      // the rest of the line.
      for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Within double quotes a backslash makes the next character literal, so "a\"b" yields a"b.
        // Within single quotes the backslash is kept.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    out[key] = value;
  }
  return out;
}

// The text of /etc/machine-id as 8-4-4-4-12, or nothing when it is absent or malformed.
std::optional<std::string> MachineIdAsUuid(const fs::path& path) {
  // Unlike a read of the product UUID, a failure here is not reported by cause: unreadable, wrong
  // length and non-hexadecimal all give nothing.
  ReadOutcome r = ReadSmallFile(path);
  if (r.error != 0) return std::nullopt;
  std::string hex(TrimSpace(r.text));
  if (hex.size() != 32) return std::nullopt;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  hex = Lower(hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Undoes the octal escapes (\040 for a space) of mount table fields.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three digits after the backslash; a shorter sequence at the end of the field is copied
    // as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // For \040 this is 0*64 + 4*8 + 0 = 32, the space. The fields were split at spaces
      // beforehand, so decoding must come after the split.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct RootMount {
  std::string dev;     // "major:minor"
  std::string source;  // e.g. /dev/vda1, overlay
};

struct BlockDevice {
  fs::path dir;  // its sysfs folder
  std::string name;
};

// Maps absolute system paths below one root folder and answers questions about block devices from
// there. FindRootMount gives the device number and source, RootBlockDevice turns them into a sysfs
// folder, and the other lookups start from that folder. No results are cached, so each call reads
// the current state.
class Tree {
 public:
  explicit Tree(std::string root) : root_(std::move(root)) {}

  fs::path operator()(std::string_view absolute) const {
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    // The leading slashes have to go first: joining an absolute path with `/` would discard the
    // root. "/" itself maps to the root folder.
    return fs::path(root_) / std::string(absolute);
  }
  [[nodiscard]] const std::string& root() const { return root_; }

  // The file system mounted on "/", as this process sees it (the last mount on "/" wins).
  Result<RootMount> FindRootMount() const {
    fs::path table = (*this)("/proc/self/mountinfo");
    std::string text = TRY(ReadRequired(table));
    std::optional<RootMount> found;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      std::vector<std::string_view> fields;
      size_t p = 0;
      while (p < line.size()) {
        size_t q = line.find(' ', p);
        if (q == std::string_view::npos) q = line.size();
        if (q > p) fields.push_back(line.substr(p, q - p));
        p = q + 1;
      }
      // id parent major:minor root mount-point options [optional...] - type source super-options
      if (fields.size() < 7 || UnescapeMountField(fields[4]) != "/") continue;
      // The number of optional fields varies, so the source is found relative to the "-". In "36
      // 35 98:0 / / rw shared:1 - ext4 /dev/vda1 rw" the dash is field 7 and the source field 9.
      auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
      if (dash == fields.end() || fields.end() - dash < 3) continue;
      // Overwrites an earlier match, because a later mount on "/" covers the ones before it.
      found = RootMount{std::string(fields[2]), UnescapeMountField(*(dash + 2))};
    }
    if (!found) return Errorf("no file system mounted on '/' in '{}'", table.string());
    return *found;
  }

  // The sysfs folder of a block device by kernel name.
  std::optional<BlockDevice> ByName(const std::string& name) const {
    std::error_code ec;
    // The entries in /sys/class/block are symbolic links. Resolving them gives the real device
    // folder, whose parent is the disk when the device is a partition; PhysicalDisk depends on
    // that.
    fs::path dir = fs::canonical((*this)("/sys/class/block") / name, ec);
    if (ec) return std::nullopt;
    return BlockDevice{dir, name};
  }

  // The block device that holds the root file system, if it is on one.
  std::optional<BlockDevice> RootBlockDevice(const RootMount& mount) const {
    std::error_code ec;
    // The link is named by number, such as 252:1, and resolves to a folder whose last part is the
    // kernel name, such as vda1.
    fs::path dir = fs::canonical((*this)("/sys/dev/block") / mount.dev, ec);
    if (!ec) return BlockDevice{dir, dir.filename().string()};
    // Some file systems (btrfs) show an anonymous device number; the source names the device.
    if (!StartsWith(mount.source, "/dev/")) return std::nullopt;
    // Resolves names like /dev/mapper/root to the node they link to, such as dm-0, since sysfs
    // knows the device by its kernel name.
    fs::path node = fs::canonical((*this)(mount.source), ec);
    if (ec) return std::nullopt;
    return ByName(node.filename().string());
  }

  // The devices a mapped device (dm, md) is built on, in sysfs order.
  std::vector<BlockDevice> Slaves(const BlockDevice& dev) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A device without a "slaves" folder sets `ec`, which skips the loop and gives an empty list,
    // as for a device built on no other.
    for (fs::directory_iterator it(dev.dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified. Sorting makes the "first device" that PhysicalDisk follows
    // the same on each run. The order is by text, so sda10 comes before sda2.
    std::sort(names.begin(), names.end());
    std::vector<BlockDevice> out;
    for (const std::string& name : names) {
      // A name that no longer resolves in sysfs is left out rather than failing the whole list.
      if (auto slave = ByName(name)) out.push_back(*slave);
    }
    return out;
  }

  bool IsCryptDevice(const BlockDevice& dev) const {
    // Device-mapper gives the file its content from the mapping's UUID, and cryptsetup starts that
    // with "CRYPT-". Devices that are not mappings lack the file and count as not encrypted.
    ReadOutcome uuid = ReadSmallFile(dev.dir / "dm" / "uuid");
    return uuid.error == 0 && StartsWith(uuid.text, "CRYPT-");
  }

  // Whether `dev` or any device below it is a dm-crypt mapping.
  bool OnCrypt(const BlockDevice& dev, int depth) const {
    // The device itself is tested before its slaves, so LVM on top of LUKS is found one level
    // down. One encrypted branch is enough, even if others in the same stack are not.
    if (IsCryptDevice(dev)) return true;
    // At depth 16 the device has still been tested, but nothing below it is visited and the answer
    // for this branch is false.
    if (depth >= kMaxStackDepth) return false;
    for (const BlockDevice& slave : Slaves(dev)) {
      if (OnCrypt(slave, depth + 1)) return true;
    }
    return false;
  }

  // The whole disk below `dev`: down through mappings (first device each time), then from a
  // partition to its disk.
  BlockDevice PhysicalDisk(BlockDevice dev) const {
    // For dm-0 on sda2 the first pass moves to sda2, the second finds no slaves and stops, and the
    // partition step below gives sda.
    for (int depth = 0; depth < kMaxStackDepth; ++depth) {
      std::vector<BlockDevice> slaves = Slaves(dev);
      if (slaves.empty()) break;
      dev = slaves.front();
    }
    std::error_code ec;
    // The kernel creates this attribute for partitions and not for whole disks, and a partition's
    // folder lies directly inside its disk's folder.
    if (fs::exists(dev.dir / "partition", ec)) {
      fs::path parent = dev.dir.parent_path();
      return BlockDevice{parent, parent.filename().string()};
    }
    return dev;
  }

  // One "E:KEY=value" property from udev's database entry of a block device.
  std::optional<std::string> UdevProperty(const BlockDevice& dev, std::string_view key) const {
    ReadOutcome number = ReadSmallFile(dev.dir / "dev");
    if (number.error != 0) return std::nullopt;
    // udev names the entry after the type and number: a "dev" file holding "252:1" leads to
    // /run/udev/data/b252:1. The trim removes the line end that would otherwise be part of the
    // name.
    ReadOutcome db = ReadSmallFile((*this)("/run/udev/data") / ("b" + std::string(TrimSpace(number.text))));
    if (db.error != 0) return std::nullopt;
    // The "=" belongs to the prefix, so that ID_SERIAL does not match a line for ID_SERIAL_SHORT.
    std::string prefix = "E:" + std::string(key) + "=";
    size_t pos = 0;
    while (pos < db.text.size()) {
      size_t end = db.text.find('\n', pos);
      if (end == std::string::npos) end = db.text.size();
      std::string_view line(db.text.data() + pos, end - pos);
      pos = end + 1;
      if (StartsWith(line, prefix)) return std::string(line.substr(prefix.size()));
    }
    return std::nullopt;
  }

  // The device's node below the root, e.g. <root>/dev/vda1.
  fs::path DeviceNode(const BlockDevice& dev) const { return (*this)("/dev") / dev.name; }

  // The firmware's product UUID; the machine-id in UUID form when the firmware gives none.
  Result<std::string> ProductUuid() const {
    fs::path dmi = (*this)("/sys/class/dmi/id/product_uuid");
    ReadOutcome r = ReadSmallFile(dmi);
    if (r.error == 0 && !TrimSpace(r.text).empty()) return std::string(TrimSpace(r.text));
    // An absent or blank value leads to the machine-id. Another failure, such as a denied read, is
    // returned, so the same machine does not report a different id depending on the caller's
    // rights.
    if (r.error != 0 && r.error != ENOENT) return ReadError(dmi, r.error);
    if (auto id = MachineIdAsUuid((*this)("/etc/machine-id"))) return *id;
    return ErrNoData;
  }

 private:
  std::string root_;
};

// Fixed when the code is compiled: a 32-bit x86 build reports "386" even when it runs on a 64-bit
// kernel.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// The interface of the default route with the lowest metric, from /proc/net/route.
std::optional<std::string> DefaultRouteInterface(const Tree& tree) {
  ReadOutcome r = ReadSmallFile(tree("/proc/net/route"));
  if (r.error != 0) return std::nullopt;
  std::optional<std::string> best;
  long best_metric = 0;
  // `pos` rests on the line end before the line to be read. A file with no line end at all leaves
  // it at npos, and the loop does not run.
  size_t pos = r.text.find('\n');  // skip the header line
  while (pos != std::string::npos && pos < r.text.size()) {
    size_t start = pos + 1;
    size_t end = r.text.find('\n', start);
    std::string_view line(r.text.data() + start, (end == std::string::npos ? r.text.size() : end) - start);
    pos = end;
    std::vector<std::string> cols;
    size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
      size_t q = p;
      while (q < line.size() && !std::isspace(static_cast<unsigned char>(line[q]))) ++q;
      if (q > p) cols.emplace_back(line.substr(p, q - p));
      p = q;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (cols.size() < 8 || cols[1] != "00000000" || cols[7] != "00000000") continue;
    // The flags are hexadecimal, while the metric below is decimal.
    long flags = std::strtol(cols[3].c_str(), nullptr, 16);
    if ((flags & 1) == 0) continue;  // RTF_UP
    long metric = std::strtol(cols[6].c_str(), nullptr, 10);
    // The strict comparison keeps the first route listed when metrics are equal.
    if (!best || metric < best_metric) {
      best = cols[0];
      best_metric = metric;
    }
  }
  return best;
}

// Answers each question by reading the files anew below the root, so values can change between
// calls. Paths and block devices go through the tree, while network interfaces come from the
// lister handed in, which the root folder does not affect.
class LinuxSystemFacts final : public ISystemFacts {
 public:
  LinuxSystemFacts(std::string root, InterfaceLister interfaces)
      : tree_(std::move(root)), interfaces_(std::move(interfaces)) {}

  std::string Platform() override { return "Linux"; }
  std::string Arch() override { return BuildArch(); }

  Result<std::string> Hostname() override {
    std::string text = TRY(ReadRequired(tree_("/proc/sys/kernel/hostname")));
    return std::string(TrimSpace(text));
  }

  Result<CpuFacts> CpuInfo() override {
    std::string text = TRY(ReadRequired(tree_("/proc/cpuinfo")));
    // Blocks separated by blank lines, one per logical processor.
    std::vector<std::map<std::string, std::string>> cpus;
    std::map<std::string, std::string> block;
    auto flush = [&] {
      // Blocks without a "processor" key are dropped; on some ARM kernels the file ends with such
      // a block describing the board.
      if (block.count("processor") != 0) cpus.push_back(block);
      block.clear();
    };
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      if (TrimSpace(line).empty()) {
        flush();
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key(TrimSpace(line.substr(0, colon)));
      // The first occurrence of a key within a block wins.
      if (block.count(key) == 0) block[key] = std::string(TrimSpace(line.substr(colon + 1)));
    }
    // Stores the last block when no blank line follows it. If one did, the block is already empty
    // and this adds nothing.
    flush();
    if (cpus.empty()) return ErrNoData;

    const auto& first = cpus.front();
    auto field = [](const std::map<std::string, std::string>& b, const std::string& key) -> std::optional<std::string> {
      auto it = b.find(key);
      if (it == b.end()) return std::nullopt;
      return it->second;
    };
    CpuFacts out;
    // Some architectures name the processor differently or not at all, so the brand may end up
    // empty without an error.
    out.brand = field(first, "model name").value_or(field(first, "Processor").value_or(""));
    // The first package: the processors sharing the first one's physical id.
    std::optional<std::string> package = field(first, "physical id");
    std::set<std::string> cores;
    uint32_t logical = 0;
    for (const auto& cpu : cpus) {
      // Without a physical id on the first processor, all of them are counted as one package.
      if (package && field(cpu, "physical id") != package) continue;
      ++logical;
      if (auto core = field(cpu, "core id")) cores.insert(*core);
    }
    auto number = [](const std::optional<std::string>& s) -> std::optional<uint32_t> {
      if (!s) return std::nullopt;
      char* end = nullptr;
      unsigned long v = std::strtoul(s->c_str(), &end, 10);
      // Requires at least one digit and nothing after the number, so that a value with trailing
      // text falls back to counting.
      if (end == s->c_str() || *end != '\0') return std::nullopt;
      return static_cast<uint32_t>(v);
    };
    // The kernel's own per-package counts come first. Without them, four processors with core ids
    // 0, 0, 1, 1 give 4 logical and 2 physical cores; without core ids both numbers are 4.
    out.logical_cores = number(field(first, "siblings")).value_or(logical);
    out.physical_cores = number(field(first, "cpu cores"))
                             .value_or(cores.empty() ? out.logical_cores : static_cast<uint32_t>(cores.size()));
    return out;
  }

  Result<uint64_t> Memory() override {
    std::string text = TRY(ReadRequired(tree_("/proc/meminfo")));
    size_t at = text.find("MemTotal:");
    // The match must start a line, so that a longer key ending in the same text is not taken for
    // it.
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) return ErrNoData;
    char* end = nullptr;
    // 9 is the length of "MemTotal:". strtoull skips the padding and stops at the unit.
    const char* start = text.c_str() + at + 9;
    unsigned long long kib = std::strtoull(start, &end, 10);
    if (end == start) return ErrNoData;
    // The file counts in units of 1024 bytes: 16384 becomes 16,777,216.
    return static_cast<uint64_t>(kib) * 1024;
  }

  Result<HwIdFacts> HwIdInfo() override {
    HwIdFacts out;
    fs::path serial = tree_("/sys/class/dmi/id/product_serial");
    ReadOutcome r = ReadSmallFile(serial);
    // A missing serial file is normal, for instance on machines without DMI, and leaves the serial
    // empty. Other read errors fail the call.
    if (r.error != 0 && r.error != ENOENT) return ReadError(serial, r.error);
    out.serial_number = std::string(TrimSpace(r.text));
    Result<std::string> uuid = tree_.ProductUuid();
    // The UUID is mandatory, unlike the serial: without one the whole result is an error.
    if (!uuid.ok()) return uuid.error();
    out.uuid = *uuid;
    return out;
  }

  Result<OsFacts> OsInfo() override {
    ReadOutcome release = ReadSmallFile(tree_("/etc/os-release"));
    // The second location is tried when the first file is absent, not when it cannot be read. Any
    // remaining failure leaves the text empty and leads to the default caption below.
    if (release.error == ENOENT) release = ReadSmallFile(tree_("/usr/lib/os-release"));
    std::map<std::string, std::string> fields = ParseOsRelease(release.text);
    OsFacts out;
    if (auto it = fields.find("PRETTY_NAME"); it != fields.end() && !it->second.empty()) {
      out.caption = it->second;
    } else if (auto name = fields.find("NAME"); name != fields.end() && !name->second.empty()) {
      out.caption = name->second;
    } else {
      out.caption = "Linux";  // the documented default of os-release
    }
    // The version is that of the running kernel, not of the distribution, and without it the call
    // fails.
    std::string kernel = TRY(ReadRequired(tree_("/proc/sys/kernel/osrelease")));
    out.version = std::string(TrimSpace(kernel));
    return out;
  }

  // The result is the moment of boot in seconds since the Unix epoch, as the kernel gives it in
  // "btime", not the time elapsed since then.
  Result<int64_t> Uptime() override {
    std::string text = TRY(ReadRequired(tree_("/proc/stat")));
    size_t at = 0;
    while ((at = text.find("btime ", at)) != std::string::npos) {
      if (at == 0 || text[at - 1] == '\n') {
        char* end = nullptr;
        const char* start = text.c_str() + at + 6;
        long long boot = std::strtoll(start, &end, 10);
        if (end == start) return ErrNoData;
        return static_cast<int64_t>(boot);
      }
      // Steps past a match in the middle of a line; without this the search would find the same
      // position again without end.
      at += 6;
    }
    return ErrNoData;
  }

  Result<StorageFacts> StorageInfo() override {
    struct statvfs st {};
    fs::path root = tree_("/");
    if (::statvfs(root.c_str(), &st) != 0) {
      return Errorf("statvfs '{}' failed ({})", root.string(), SystemErrorText(errno));
    }
    // f_blocks and f_bfree count fragments, so the fragment size is the factor; the block size
    // stands in when it is 0.
    auto frag = static_cast<int64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    StorageFacts out;
    out.size = static_cast<int64_t>(st.f_blocks) * frag;
    // f_bfree includes the blocks reserved for root, so these count as unused. With 1000 blocks of
    // 4096 bytes and 250 free, size is 4,096,000 and used 3,072,000.
    out.used = out.size - static_cast<int64_t>(st.f_bfree) * frag;
    return out;
  }

  Result<bool> IsDiskEncrypted() override {
    RootMount mount = TRY(tree_.FindRootMount());
    std::optional<BlockDevice> dev = tree_.RootBlockDevice(mount);
    // A root without a block device, such as overlay or a network file system, gives no answer
    // rather than "not encrypted".
    if (!dev) return ErrNoData;
    return tree_.OnCrypt(*dev, 0);
  }

  Result<std::string> PrimaryIP() override {
    Result<std::vector<NetInterface>> listed = interfaces_();
    if (!listed.ok()) return Errorf("Failed to get Primary IP, {}", listed.error());
    // The default route only sets the order. If its interface is down or has no usable address,
    // the others are still tried in the order listed.
    std::optional<std::string> preferred = DefaultRouteInterface(tree_);
    std::vector<const NetInterface*> order;
    for (const NetInterface& iface : *listed) {
      if (preferred && iface.name == *preferred)
        order.insert(order.begin(), &iface);
      else
        order.push_back(&iface);
    }
    for (const NetInterface* iface : order) {
      if (!iface->up || iface->loopback) continue;
      for (const IpNet& addr : iface->addrs) {
        // Loopback addresses are skipped even on an ordinary interface, and so are entries with a
        // negative prefix length.
        if (addr.prefix_len < 0 || IsLoopback(addr.ip)) continue;
        if (auto v4 = ToIpv4(addr.ip)) return FormatIpv4(*v4);
      }
    }
    // No suitable address is not an error: the caller gets an empty string.
    return std::string();
  }

  Result<std::string> GetSystemVolumeUuid() override {
    RootMount mount = TRY(tree_.FindRootMount());
    std::optional<BlockDevice> dev = tree_.RootBlockDevice(mount);
    if (!dev) return Errorf("Cannot find system volume '{}'", "/");
    // This reads the file system's own superblock and needs read access to the node. The two
    // sources after it work from what udev has published.
    if (auto uuid = ProbeUuid(tree_.DeviceNode(*dev))) return *uuid;
    // Without access to the device node, udev's view of the same probe.
    std::error_code ec;
    for (fs::directory_iterator it(tree_("/dev/disk/by-uuid"), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      fs::path target = fs::canonical(it->path(), link_ec);
      // The entry's name is the UUID and its target the device node, so comparing the last part of
      // the target with the kernel name finds the entry.
      if (!link_ec && target.filename() == dev->name) return it->path().filename().string();
    }
    if (auto uuid = tree_.UdevProperty(*dev, "ID_FS_UUID"); uuid && !uuid->empty()) return *uuid;
    return Errorf("Cannot find the UUID of system volume '{}'", "/dev/" + dev->name);
  }

 private:
  // Gives nothing when the node cannot be opened or the probe finds no single clear result, so
  // that the caller moves on to its other sources.
  static std::optional<std::string> ProbeUuid(const fs::path& node) {
    blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
    if (probe == nullptr) return std::nullopt;
    std::optional<std::string> out;
    blkid_probe_enable_superblocks(probe, 1);
    // Asks for the UUID alone, so the lookup below has just that value to find.
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    if (blkid_do_safeprobe(probe) == 0) {
      const char* value = nullptr;
      size_t len = 0;
      if (blkid_probe_lookup_value(probe, "UUID", &value, &len) == 0 && value != nullptr) {
        // Copies the text while the probe exists, because `value` points into memory that
        // blkid_free_probe releases.
        out = std::string(value);
      }
    }
    blkid_free_probe(probe);
    if (out && out->empty()) out.reset();
    return out;
  }

  Tree tree_;
  InterfaceLister interfaces_;
};

// Supplies the identifiers of the machine itself: firmware UUID, serial of the system disk and
// hardware addresses. It reads through the same kind of tree as the system facts, but its disk
// identifier belongs to the physical disk, not to the file system on it.
class LinuxSignatureFacts final : public ISignatureFacts {
 public:
  LinuxSignatureFacts(std::string root, InterfaceLister interfaces)
      : tree_(std::move(root)), interfaces_(std::move(interfaces)) {}

  Result<std::string> GetBiosUuid() override {
    Result<std::string> uuid = tree_.ProductUuid();
    // Lowercase makes the result independent of how the firmware or kernel writes the hexadecimal
    // digits.
    if (uuid.ok()) return Lower(*uuid);
    // ErrNoData means that both sources came up empty, and the message then names the two paths.
    // Other errors already carry the path that failed.
    if (Is(uuid.error(), ErrNoData)) {
      return Errorf("no system UUID: neither '{}' nor '{}' holds one", tree_("/sys/class/dmi/id/product_uuid").string(),
                    tree_("/etc/machine-id").string());
    }
    return uuid.error();
  }

  Result<std::string> GetSystemVolumeDiskUuid() override {
    RootMount mount = TRY(tree_.FindRootMount());
    std::optional<BlockDevice> dev = tree_.RootBlockDevice(mount);
    if (!dev) return Errorf("Cannot find system volume '{}'", "/");
    // The root may lie on a partition or a mapping, neither of which has a serial of its own, so
    // the search starts from the disk below. With several disks under a mapping, the first by name
    // decides.
    BlockDevice disk = tree_.PhysicalDisk(*dev);
    // The serial exactly as the device reports it; only the kernel's line end is dropped.
    for (const fs::path& attr : {disk.dir / "device" / "serial", disk.dir / "serial"}) {
      ReadOutcome r = ReadSmallFile(attr);
      if (r.error == 0) {
        std::string serial = WithoutLineEnd(r.text);
        // The trimmed copy serves for the blank test alone; the value returned keeps its padding,
        // so comparisons with it must not trim.
        if (!TrimSpace(serial).empty()) return serial;
      }
    }
    // The short form is the serial by itself, while ID_SERIAL often has the model in front, so the
    // order decides which one is reported.
    for (std::string_view key : {"ID_SERIAL_SHORT", "ID_SERIAL"}) {
      if (auto serial = tree_.UdevProperty(disk, key); serial && !serial->empty()) return *serial;
    }
    return Errorf("Cannot find disk {}", "/dev/" + disk.name);
  }

  Result<std::vector<std::string>> GetMacAddrs() override {
    std::vector<NetInterface> listed = TRY(interfaces_());
    std::vector<std::string> out;
    for (const NetInterface& iface : listed) {
      // An all-zero address (loopback, some virtual devices) counts as none.
      bool any = std::any_of(iface.hardware_addr.begin(), iface.hardware_addr.end(), [](char c) { return c != 0; });
      // Interfaces that are down are included, the lister's order is kept and equal addresses are
      // not merged. The list may be empty.
      if (any) out.push_back(FormatHardwareAddr(iface.hardware_addr));
    }
    return out;
  }

 private:
  Tree tree_;
  InterfaceLister interfaces_;
};

}  // namespace

std::shared_ptr<ISystemFacts> NewNativeSystemFacts(const std::string& sysroot, InterfaceLister interfaces) {
  return std::make_shared<LinuxSystemFacts>(sysroot, std::move(interfaces));
}

std::shared_ptr<ISignatureFacts> NewNativeSignatureFacts(const std::string& sysroot, InterfaceLister interfaces) {
  return std::make_shared<LinuxSignatureFacts>(sysroot, std::move(interfaces));
}

}  // namespace q9::platform
