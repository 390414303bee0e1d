// bench-deps: q9_srp
// The server's work for one SRP handshake (B, u, S, K, M, the proof check) next to three 2048-bit
// modular exponentiations (full-size bases, 256-bit exponents) done directly with OpenSSL: the
// floor of the handshake's cost. Goal: the handshake takes at most 1.2 times the three.
// The handshake raises to its secret exponent with OpenSSL's constant-time ladder, which also
// forgoes the small-base shortcut for g = 2.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <string>

#include "srp/groups.h"
#include "srp/srp.h"

namespace {

using q9::srp::BigInt;

std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

struct Inputs {
  const q9::srp::Group& group = q9::srp::SRPGroups().at(3);
  BigInt k = q9::srp::NumberFromString(q9::srp::SRPMultiplier).first;
  BigInt v;
  BigInt a_pub;
  BigInt base;
  std::string salt = Random(16);
  Inputs() {
    BN_CTX* ctx = BN_CTX_new();
    BigInt x = BigInt::FromBytes(Random(32));
    BigInt a = BigInt::FromBytes(Random(32));
    BN_mod_exp(v.get(), group.g.get(), x.get(), group.n.get(), ctx);
    BN_mod_exp(a_pub.get(), group.g.get(), a.get(), group.n.get(), ctx);
    BN_mod_exp(base.get(), v.get(), a.get(), group.n.get(), ctx);
    BN_CTX_free(ctx);
  }
};

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

void BM_SrpServerHandshake(benchmark::State& state) {
  const Inputs& in = In();
  const std::string proof(32, '\x5a');
  for (auto _ : state) {
    auto [srp, err] = q9::srp::newSRP(true, &in.group, in.v, in.k);
    if (err || srp.SetOthersPublic(in.a_pub)) state.SkipWithError("setup failed");
    benchmark::DoNotOptimize(srp.EphemeralPublic());
    if (!srp.Key().ok() || !srp.M(in.salt, "user-id").ok()) state.SkipWithError("key failed");
    benchmark::DoNotOptimize(srp.GoodClientProof(proof));
  }
}
BENCHMARK(BM_SrpServerHandshake)->Unit(benchmark::kMicrosecond);

void BM_ThreeModExp2048(benchmark::State& state) {
  const Inputs& in = In();
  BN_CTX* ctx = BN_CTX_new();
  BigInt e1 = BigInt::FromBytes(Random(32));
  BigInt e2 = BigInt::FromBytes(Random(32));
  BigInt e3 = BigInt::FromBytes(Random(32));
  BigInt r1, r2, r3;
  for (auto _ : state) {
    BN_mod_exp(r1.get(), in.base.get(), e1.get(), in.group.n.get(), ctx);
    BN_mod_exp(r2.get(), in.v.get(), e2.get(), in.group.n.get(), ctx);
    BN_mod_exp(r3.get(), in.a_pub.get(), e3.get(), in.group.n.get(), ctx);
    benchmark::DoNotOptimize(r3.get());
  }
  BN_CTX_free(ctx);
}
BENCHMARK(BM_ThreeModExp2048)->Unit(benchmark::kMicrosecond);

}  // namespace
