// Software cipher throughput for 1500-byte frames: CCMP encrypt and decrypt, TKIP, WEP, AES per block and the
// integrity-key CMAC, with the machine's OpenSSL AES-128-CCM (EVP) on the same frames for comparison.
//
// OpenSSL is loaded at run time (libcrypto.so.3), so the benchmark binary has no link dependency on it; its
// benchmarks report an error when the library is absent. For the software-against-software comparison run with
// hardware AES disabled: OPENSSL_ia32cap="~0x200000200000000" ./vk_bench --benchmark_filter=Ccm
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "umac/core/aes.h"
#include "umac/core/ccmp.h"
#include "umac/core/cmac.h"
#include "umac/core/tkip.h"
#include "umac/core/vap.h"
#include "umac/core/wep.h"

namespace {

// Binds keys to the cipher templates through one shared radio and vap, then times each cipher over
// a flat frame. An encrypt benchmark goes from Bind to EncapLoop, which also detaches the key; a
// decrypt one goes from Bind to ReceiveLoop and detaches its keys itself. AES and CMAC run
// directly on a key schedule, without a frame buffer. The EVP benchmarks keep the same shape with
// buffers of their own and share one table of library functions. Byte rates count the body (16
// bytes for the AES block), so headers and MICs cost time but add no bytes.
constexpr size_t kBody = 1500;
// Encapsulation writes a cipher header in front of the frame and a MIC or ICV behind it, and both
// must fit here. CCMP, for one, adds 8 bytes on each side.
constexpr ULONG kRoom = 64;

int OffloadMode2(ieee80211_radio*) { return 2; }

// Both structures start zeroed, so a cipher path that reads a field or callback not set below
// finds 0 or null. vap points at ic inside the same object; a copy would still refer to the
// source's ic.
struct BenchWorld {
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  BenchWorld() {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    ic.ic_crypto_offload_mode = OffloadMode2;
    vap.iv_ic = &ic;
    vap.iv_flags = IEEE80211_F_PRIVACY;
  }
  // The memset matters because callers pass uninitialised stack keys. The key's length and bytes
  // must be in place before cip_setkey runs. Each attach here is paired with one detach, by
  // EncapLoop or by the benchmark.
  void Bind(ieee80211_key* k, const ieee80211_cipher* cip, const std::vector<UCHAR>& material, USHORT flags) {
    std::memset(k, 0, sizeof(*k));
    k->wk_cipher = cip;
    k->wk_flags = flags;
    k->wk_private = cip->cip_attach(&vap, k);
    // The length stops at 16 while the copy below takes all the material: 32 bytes give wk_keylen
    // 16 with the other 16, TKIP's MIC keys, stored behind the key; WEP's 13 bytes give 13. wk_key
    // must have room for all 32.
    k->wk_keylen = (UCHAR)(material.size() > 16 ? 16 : material.size());
    std::memcpy(k->wk_key, material.data(), material.size());
    cip->cip_setkey(k);
    k->wk_valid = 1;
  }
};

// The first call resets the simulated kernel through the constructor; later benchmarks reuse the
// world without another reset.
BenchWorld& World() {
  static BenchWorld w;
  return w;
}

// One flat frame buffer with head and tail room; Reset puts the plaintext frame back.
struct FrameBuf {
  // b points into this storage, so a copied FrameBuf would still work on the original's bytes.
  std::vector<UCHAR> store;
  std::vector<UCHAR> frame;
  cipher_buf b{};
  explicit FrameBuf(size_t body) : store(kRoom + 24 + body + kRoom) {
    // A 24-byte data header with To DS set and no QoS field, hence the header length 24 passed to
    // the decrypt calls.
    frame = {0x08, 0x01, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x66,
             0x77, 0x88, 0x99, 0xAA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x30, 0x01};
    for (size_t i = 0; i < body; ++i) frame.push_back((UCHAR)(i * 13));
    Reset();
  }
  void Reset() { Load(frame); }
  // Ciphers work in place and shift data and len, so contents and pointers are both put back. The
  // bytes must fit behind the head room: with a 1500-byte body the store is 64 + 24 + 1500 + 64 =
  // 1652, which leaves 1588, enough for a 1540-byte CCMP frame.
  void Load(const std::vector<UCHAR>& bytes) {
    std::memcpy(store.data() + kRoom, bytes.data(), bytes.size());
    b.head = store.data();
    b.data = store.data() + kRoom;
    b.size = (ULONG)store.size();
    b.len = (ULONG)bytes.size();
    b.next = nullptr;
  }
  std::vector<UCHAR> Bytes() const { return std::vector<UCHAR>(b.data, b.data + b.len); }
};

// Gives 32 bytes, 0xA0 to 0xBF: AES-128 reads the first 16, TKIP uses the rest as well, and Wep104
// cuts them to 13.
std::vector<UCHAR> Key16() {
  std::vector<UCHAR> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = (UCHAR)(0xA0 + i);
  return k;
}

void BM_AesBlock(benchmark::State& state) {
  aes_context ctx;
  aes_set_key(&ctx, Key16().data(), 128);
  UCHAR block[16] = {};
  for (auto _ : state) {
    // Each block's output is the next one's input, so the blocks cannot overlap and the figure is
    // the latency of one block.
    aes_encrypt(&ctx, block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 16);
}
BENCHMARK(BM_AesBlock);

// Encapsulates a fresh 1500-byte frame per iteration with the key's template.
void EncapLoop(benchmark::State& state, ieee80211_key* k) {
  FrameBuf f(kBody);
  for (auto _ : state) {
    // This copy is timed, as is Load in ReceiveLoop: some 1500 bytes of memcpy per frame are in
    // those figures, while the EVP loops copy nothing.
    f.Reset();
    if (!k->wk_cipher->cip_encap(k, &f.b, 0)) state.SkipWithError("encap failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBody);
  // Callers must not detach the key again.
  k->wk_cipher->cip_detach(k);
}

// Encapsulates one frame with `tx`, then runs `receive` on a fresh copy of it per iteration.
template <typename F>
void ReceiveLoop(benchmark::State& state, ieee80211_key* tx, F&& receive) {
  FrameBuf f(kBody);
  // One untimed encapsulation, so the key's transmit counter stays where this frame left it.
  tx->wk_cipher->cip_encap(tx, &f.b, 0);
  std::vector<UCHAR> encrypted = f.Bytes();
  for (auto _ : state) {
    f.Load(encrypted);
    if (!receive(&f.b)) state.SkipWithError("frame refused");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBody);
}

// 13 bytes are WEP's 104-bit secret; the 24-bit IV completes the 128-bit RC4 key.
std::vector<UCHAR> Wep104() {
  std::vector<UCHAR> material = Key16();
  material.resize(13);
  return material;
}

void BM_CcmpEncrypt1500(benchmark::State& state) {
  ieee80211_key k;
  World().Bind(&k, &ieee80211_cipher_ccmp, Key16(), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT);
  EncapLoop(state, &k);
}
BENCHMARK(BM_CcmpEncrypt1500);

void BM_CcmpDecrypt1500(benchmark::State& state) {
  ieee80211_key k;
  World().Bind(&k, &ieee80211_cipher_ccmp, Key16(), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT);
  // The packet number is an argument here: wk_keytsc still holds the value from the single
  // encapsulation. Another encapsulation with k before the loop would break the match.
  ReceiveLoop(state, &k, [&](cipher_buf* b) { return ccmp_decrypt(&k, k.wk_keytsc, b, 24, 0); });
  ccmp_detach(&k);
}
BENCHMARK(BM_CcmpDecrypt1500);

void BM_TkipEncrypt1500(benchmark::State& state) {
  ieee80211_key k;
  World().Bind(&k, &ieee80211_cipher_tkip, Key16(), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_ADD_MIC);
  EncapLoop(state, &k);
}
BENCHMARK(BM_TkipEncrypt1500);

void BM_TkipDecrypt1500(benchmark::State& state) {
  ieee80211_key tx, rx;
  std::vector<UCHAR> material = Key16();
  World().Bind(&tx, &ieee80211_cipher_tkip, material, KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_ADD_MIC);
  // The receiver's second MIC half must equal the sender's first. tx has already copied B0..B7 and
  // B8..BF; rx now gets B0..B7 in both halves, so it checks the MIC with the key that made it.
  std::memcpy(material.data() + 24, material.data() + 16, 8);
  World().Bind(&rx, &ieee80211_cipher_tkip, material, KEY_FLAG_RX | KEY_FLAG_SW_DECRYPT | KEY_FLAG_SW_CHECK_MIC);
  // Keeps the frame's counter above the 0 that the receiver is put back to.
  tx.wk_keytsc = 1;
  ieee80211_rx_status rs{};
  ReceiveLoop(state, &tx, [&](cipher_buf* b) {
    // The same frame arrives every time; without this the replay check would refuse it from the
    // second iteration on.
    rx.wk_keyrsc[IEEE80211_NONQOS_TID] = 0;
    // The MIC covers plaintext, so decryption comes first, and a failed decap skips the MIC check.
    return tkip_decap(&rx, b, 24, &rs) && tkip_demic(&rx, b, 24, 0, &rs);
  });
  cipher_detach(&tx);
  cipher_detach(&rx);
}
BENCHMARK(BM_TkipDecrypt1500);

void BM_WepEncrypt1500(benchmark::State& state) {
  ieee80211_key k;
  World().Bind(&k, &ieee80211_cipher_wep, Wep104(), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT);
  EncapLoop(state, &k);
}
BENCHMARK(BM_WepEncrypt1500);

void BM_WepDecrypt1500(benchmark::State& state) {
  ieee80211_key k;
  World().Bind(&k, &ieee80211_cipher_wep, Wep104(), KEY_FLAG_TX | KEY_FLAG_RX | KEY_FLAG_SW_ENCRYPT |
                                                          KEY_FLAG_SW_DECRYPT);
  ieee80211_rx_status rs{};
  ReceiveLoop(state, &k, [&](cipher_buf* b) { return wep_decap(&k, b, 24, &rs); });
  cipher_detach(&k);
}
BENCHMARK(BM_WepDecrypt1500);

void BM_CmacMic1500(benchmark::State& state) {
  ieee80211_key k{};
  aes_context ctx;
  aes_set_key(&ctx, Key16().data(), 128);
  // The key borrows the stack context instead of attaching a cipher, so there is nothing to
  // detach.
  k.wk_private = &ctx;
  std::vector<UCHAR> aad(20, 0x11), body(kBody, 0x22);
  UCHAR mic[8];
  for (auto _ : state) {
    ieee80211_cmac_calc_mic(&k, aad.data(), body.data(), (ULONG)body.size(), mic);
    benchmark::DoNotOptimize(mic);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBody);
}
BENCHMARK(BM_CmacMic1500);

// ----- OpenSSL AES-128-CCM through EVP, resolved at run time -------------------------------------------------
struct Evp {
  void* lib = nullptr;
  // The signatures are written by hand with void* for the library's types; they must match its
  // ABI, since the casts from dlsym check nothing.
  void* (*ctx_new)() = nullptr;
  void (*ctx_free)(void*) = nullptr;
  const void* (*aes_128_ccm)() = nullptr;
  int (*encrypt_init)(void*, const void*, void*, const UCHAR*, const UCHAR*) = nullptr;
  int (*decrypt_init)(void*, const void*, void*, const UCHAR*, const UCHAR*) = nullptr;
  int (*encrypt_update)(void*, UCHAR*, int*, const UCHAR*, int) = nullptr;
  int (*decrypt_update)(void*, UCHAR*, int*, const UCHAR*, int) = nullptr;
  int (*ctrl)(void*, int, int, void*) = nullptr;
  Evp() {
    lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    // All pointers stay null here, which makes ok() false.
    if (lib == nullptr) return;
    ctx_new = (void* (*)())dlsym(lib, "EVP_CIPHER_CTX_new");
    ctx_free = (void (*)(void*))dlsym(lib, "EVP_CIPHER_CTX_free");
    aes_128_ccm = (const void* (*)())dlsym(lib, "EVP_aes_128_ccm");
    encrypt_init = (decltype(encrypt_init))dlsym(lib, "EVP_EncryptInit_ex");
    decrypt_init = (decltype(decrypt_init))dlsym(lib, "EVP_DecryptInit_ex");
    encrypt_update = (decltype(encrypt_update))dlsym(lib, "EVP_EncryptUpdate");
    decrypt_update = (decltype(decrypt_update))dlsym(lib, "EVP_DecryptUpdate");
    ctrl = (decltype(ctrl))dlsym(lib, "EVP_CIPHER_CTX_ctrl");
  }
  bool ok() const {
    return ctx_new && ctx_free && aes_128_ccm && encrypt_init && decrypt_init && encrypt_update && decrypt_update &&
           ctrl;
  }
};

Evp& OpenSsl() {
  static Evp evp;
  return evp;
}

// Control codes of EVP_CIPHER_CTX_ctrl, spelled out because no OpenSSL header is included.
constexpr int kCtrlAeadSetIvLen = 0x9;
constexpr int kCtrlAeadGetTag = 0x10;
constexpr int kCtrlAeadSetTag = 0x11;

// The CCMP nonce (priority, address 2, PN) and the 22-byte AAD of a plain data frame, as the 802.11 core uses.
struct CcmInputs {
  // 1 + 6 + 6 = 13 bytes, with packet number 1 in big-endian order.
  UCHAR nonce[13] = {0, 0x02, 0x66, 0x77, 0x88, 0x99, 0xAA, 0, 0, 0, 0, 0, 1};
  // Built from FrameBuf's header: 0x01 becomes 0x41 with the Protected bit, the duration is left
  // out and the sequence number is masked to 0, giving 2 + 18 + 2 = 22 bytes.
  UCHAR aad[22] = {0x08, 0x41, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x66, 0x77,
                   0x88, 0x99, 0xAA, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x00, 0x00};
};

void BM_OpenSslCcmEncrypt1500(benchmark::State& state) {
  Evp& evp = OpenSsl();
  if (!evp.ok()) {
    state.SkipWithError("libcrypto.so.3 not available");
    return;
  }
  void* ctx = evp.ctx_new();
  std::vector<UCHAR> key = Key16();
  CcmInputs in;
  std::vector<UCHAR> pt(kBody, 0x5A), ct(kBody);
  UCHAR tag[8];
  int n = 0;
  // The key schedule is made once, as the 802.11 core keeps it per key; each frame sets only its nonce.
  evp.encrypt_init(ctx, evp.aes_128_ccm(), nullptr, nullptr, nullptr);
  // CCM fixes the nonce and tag lengths when the key is set, so both come before the key. A null
  // tag sets only the length.
  evp.ctrl(ctx, kCtrlAeadSetIvLen, 13, nullptr);
  evp.ctrl(ctx, kCtrlAeadSetTag, 8, nullptr);
  evp.encrypt_init(ctx, nullptr, nullptr, key.data(), nullptr);
  for (auto _ : state) {
    evp.encrypt_init(ctx, nullptr, nullptr, nullptr, in.nonce);
    // CCM authenticates the message length first, so the total is declared, with null buffers,
    // before the AAD and the payload.
    evp.encrypt_update(ctx, nullptr, &n, nullptr, (int)pt.size());
    evp.encrypt_update(ctx, nullptr, &n, in.aad, sizeof(in.aad));
    evp.encrypt_update(ctx, ct.data(), &n, pt.data(), (int)pt.size());
    evp.ctrl(ctx, kCtrlAeadGetTag, 8, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBody);
  evp.ctx_free(ctx);
}
BENCHMARK(BM_OpenSslCcmEncrypt1500);

void BM_OpenSslCcmDecrypt1500(benchmark::State& state) {
  Evp& evp = OpenSsl();
  if (!evp.ok()) {
    state.SkipWithError("libcrypto.so.3 not available");
    return;
  }
  void* ctx = evp.ctx_new();
  std::vector<UCHAR> key = Key16();
  CcmInputs in;
  std::vector<UCHAR> pt(kBody, 0x5A), ct(kBody), out(kBody);
  UCHAR tag[8];
  int n = 0;
  // Makes the ciphertext and tag once, outside the timed loop; the context is then switched to
  // decryption.
  evp.encrypt_init(ctx, evp.aes_128_ccm(), nullptr, nullptr, nullptr);
  evp.ctrl(ctx, kCtrlAeadSetIvLen, 13, nullptr);
  evp.ctrl(ctx, kCtrlAeadSetTag, 8, nullptr);
  evp.encrypt_init(ctx, nullptr, nullptr, key.data(), in.nonce);
  evp.encrypt_update(ctx, nullptr, &n, nullptr, (int)pt.size());
  evp.encrypt_update(ctx, nullptr, &n, in.aad, sizeof(in.aad));
  evp.encrypt_update(ctx, ct.data(), &n, pt.data(), (int)pt.size());
  evp.ctrl(ctx, kCtrlAeadGetTag, 8, tag);
  evp.decrypt_init(ctx, evp.aes_128_ccm(), nullptr, nullptr, nullptr);
  evp.ctrl(ctx, kCtrlAeadSetIvLen, 13, nullptr);
  evp.ctrl(ctx, kCtrlAeadSetTag, 8, tag);
  evp.decrypt_init(ctx, nullptr, nullptr, key.data(), nullptr);
  for (auto _ : state) {
    // A finished decryption uses up the tag, so each frame supplies it again, together with its
    // nonce and length.
    evp.ctrl(ctx, kCtrlAeadSetTag, 8, tag);
    evp.decrypt_init(ctx, nullptr, nullptr, nullptr, in.nonce);
    evp.decrypt_update(ctx, nullptr, &n, nullptr, (int)ct.size());
    evp.decrypt_update(ctx, nullptr, &n, in.aad, sizeof(in.aad));
    // In CCM this update also verifies the tag and reports a mismatch in its result, so no final
    // call follows.
    if (evp.decrypt_update(ctx, out.data(), &n, ct.data(), (int)ct.size()) <= 0) state.SkipWithError("tag mismatch");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBody);
  evp.ctx_free(ctx);
}
BENCHMARK(BM_OpenSslCcmDecrypt1500);

}  // namespace
