#include "net/tls/hybrid_provider.hpp"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "core/stop.hpp"
#include "net/tls/x25519_mlkem768.hpp"

namespace qv::net::tls {

namespace {

// A stop raised inside a callback cannot cross OpenSSL's C frames; it is kept
// here and raised again by the caller once the library has returned.
thread_local std::optional<Stop> pending_stop;

template <class F, class R>
R guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const Stop& s) {
    try {
      if (!pending_stop) pending_stop.emplace(s);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the call fails all the same
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): allocation failure fails the call
  }
  return failure;
}

// One key object of the key management. On the client it holds the fresh
// key pair; on the server it holds the client's share that OpenSSL set on an
// empty key before encapsulating to it.
struct ProviderKey {
  std::optional<HybridClientKey> own;
  std::optional<ClientShare> peer;

  const ClientShare* public_share() const noexcept {
    if (peer) return &*peer;
    if (own) return &own->share();
    return nullptr;
  }
};

struct GenContext {
  int selection = 0;
};

struct KemContext {
  const ProviderKey* key = nullptr;
};

ProviderKey* as_key(void* p) noexcept { return static_cast<ProviderKey*>(p); }
const ProviderKey* as_key(const void* p) noexcept { return static_cast<const ProviderKey*>(p); }

// ---- key management ----

void* key_new(void*) noexcept {
  return guarded(static_cast<void*>(nullptr), [] { return static_cast<void*>(new ProviderKey); });
}

void key_free(void* key) noexcept { delete as_key(key); }

int key_has(const void* keydata, int selection) noexcept {
  const ProviderKey* key = as_key(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->own) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->public_share() == nullptr) return 0;
  return 1;
}

int key_get_params(void* keydata, OSSL_PARAM params[]) noexcept {
  const ProviderKey* key = as_key(keydata);
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    const ClientShare* share = key->public_share();
    if (share == nullptr) return 0;
    if (OSSL_PARAM_set_octet_string(p, share->data(), share->size()) == 0) return 0;
  }
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) {
    if (OSSL_PARAM_set_int(p, static_cast<int>(kHybridSecurityBits)) == 0) return 0;
  }
  return 1;
}

const OSSL_PARAM* key_gettable_params(void*) noexcept {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_construct_end(),
  };
  return table;
}

// Only the peer's share can be set: a key that takes one becomes a public
// key of the peer, whatever it held before.
int key_set_params(void* keydata, const OSSL_PARAM params[]) noexcept {
  ProviderKey* key = as_key(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  const void* data = nullptr;
  std::size_t length = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &length) == 0) return 0;
  if (length != kClientShareBytes) return 0;
  ClientShare share;
  std::memcpy(share.data(), data, length);
  key->own.reset();
  key->peer = share;
  return 1;
}

const OSSL_PARAM* key_settable_params(void*) noexcept {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_construct_end(),
  };
  return table;
}

int key_gen_set_params(void* genctx, const OSSL_PARAM params[]) noexcept {
  (void)genctx;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  if (OSSL_PARAM_get_utf8_string_ptr(p, &name) == 0) return 0;
  return std::strcmp(name, kHybridGroupName) == 0 ? 1 : 0;
}

void* key_gen_init(void*, int selection, const OSSL_PARAM params[]) noexcept {
  return guarded(static_cast<void*>(nullptr), [&]() -> void* {
    auto ctx = std::make_unique<GenContext>();
    ctx->selection = selection;
    if (key_gen_set_params(ctx.get(), params) == 0) return nullptr;
    return ctx.release();
  });
}

const OSSL_PARAM* key_gen_settable_params(void*, void*) noexcept {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_construct_end(),
  };
  return table;
}

// A request without key-pair bits (the TLS server's first step) makes an
// empty key that only waits for the peer's share.
void* key_gen(void* genctx, OSSL_CALLBACK*, void*) noexcept {
  const auto* ctx = static_cast<const GenContext*>(genctx);
  return guarded(static_cast<void*>(nullptr), [ctx]() -> void* {
    auto key = std::make_unique<ProviderKey>();
    if ((ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) key->own = HybridClientKey::generate();
    return key.release();
  });
}

void key_gen_cleanup(void* genctx) noexcept { delete static_cast<GenContext*>(genctx); }

// ---- key encapsulation ----

void* kem_new(void*) noexcept {
  return guarded(static_cast<void*>(nullptr), [] { return static_cast<void*>(new KemContext); });
}

void kem_free(void* ctx) noexcept { delete static_cast<KemContext*>(ctx); }

int kem_encapsulate_init(void* ctx, void* provkey, const OSSL_PARAM*) noexcept {
  const ProviderKey* key = as_key(provkey);
  if (key == nullptr || key->public_share() == nullptr) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int kem_decapsulate_init(void* ctx, void* provkey, const OSSL_PARAM*) noexcept {
  const ProviderKey* key = as_key(provkey);
  if (key == nullptr || !key->own) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

// A call without an output buffer asks for the sizes; a call with one gives
// the buffers' capacities in *out_length and *secret_length.
int kem_encapsulate(void* ctx, unsigned char* out, std::size_t* out_length, unsigned char* secret,
                    std::size_t* secret_length) noexcept {
  if (out == nullptr || secret == nullptr) {
    if (out_length != nullptr) *out_length = kServerShareBytes;
    if (secret_length != nullptr) *secret_length = kHybridSecretBytes;
    return 1;
  }
  if (out_length == nullptr || *out_length < kServerShareBytes || secret_length == nullptr ||
      *secret_length < kHybridSecretBytes) {
    return 0;
  }
  const ProviderKey* key = static_cast<const KemContext*>(ctx)->key;
  if (key == nullptr) return 0;
  return guarded(0, [&] {
    const auto result = hybrid_encapsulate(*key->public_share());
    if (!result) return 0;
    std::copy(result->share.begin(), result->share.end(), out);
    std::copy_n(result->secret.data(), kHybridSecretBytes, secret);
    *out_length = kServerShareBytes;
    *secret_length = kHybridSecretBytes;
    return 1;
  });
}

int kem_decapsulate(void* ctx, unsigned char* out, std::size_t* out_length, const unsigned char* in,
                    std::size_t in_length) noexcept {
  if (out_length == nullptr) return 0;
  if (out == nullptr) {
    *out_length = kHybridSecretBytes;
    return 1;
  }
  if (*out_length < kHybridSecretBytes || in == nullptr) return 0;
  const ProviderKey* key = static_cast<const KemContext*>(ctx)->key;
  if (key == nullptr || !key->own) return 0;
  return guarded(0, [&] {
    const auto secret = key->own->decapsulate(std::span(in, in_length));
    if (!secret) return 0;
    std::copy_n(secret->data(), kHybridSecretBytes, out);
    *out_length = kHybridSecretBytes;
    return 1;
  });
}

// ---- provider ----

template <class F>
OSSL_DISPATCH entry(int id, F* function) noexcept {
  // OpenSSL's dispatch tables hold every function as void(*)(void) and cast
  // each back to its real type by its id.
  return OSSL_DISPATCH{id, reinterpret_cast<void (*)()>(function)};
}

constexpr char kAlgorithmProperties[] = "provider=qv-hybrid-kex";
static_assert(std::string_view(kAlgorithmProperties).substr(9) == kProviderName);

const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) noexcept {
  static const OSSL_DISPATCH keymgmt_functions[] = {
      entry(OSSL_FUNC_KEYMGMT_NEW, key_new),
      entry(OSSL_FUNC_KEYMGMT_FREE, key_free),
      entry(OSSL_FUNC_KEYMGMT_HAS, key_has),
      entry(OSSL_FUNC_KEYMGMT_GEN_INIT, key_gen_init),
      entry(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, key_gen_set_params),
      entry(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, key_gen_settable_params),
      entry(OSSL_FUNC_KEYMGMT_GEN, key_gen),
      entry(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, key_gen_cleanup),
      entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, key_get_params),
      entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, key_gettable_params),
      entry(OSSL_FUNC_KEYMGMT_SET_PARAMS, key_set_params),
      entry(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, key_settable_params),
      OSSL_DISPATCH{0, nullptr},
  };
  static const OSSL_DISPATCH kem_functions[] = {
      entry(OSSL_FUNC_KEM_NEWCTX, kem_new),
      entry(OSSL_FUNC_KEM_FREECTX, kem_free),
      entry(OSSL_FUNC_KEM_ENCAPSULATE_INIT, kem_encapsulate_init),
      entry(OSSL_FUNC_KEM_ENCAPSULATE, kem_encapsulate),
      entry(OSSL_FUNC_KEM_DECAPSULATE_INIT, kem_decapsulate_init),
      entry(OSSL_FUNC_KEM_DECAPSULATE, kem_decapsulate),
      OSSL_DISPATCH{0, nullptr},
  };
  // The KEM must carry the key management's name for OpenSSL to pair them.
  static const OSSL_ALGORITHM keymgmt[] = {
      {kHybridGroupName, kAlgorithmProperties, keymgmt_functions, nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM kem[] = {
      {kHybridGroupName, kAlgorithmProperties, kem_functions, nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  *no_cache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return keymgmt;
    case OSSL_OP_KEM: return kem;
    default: return nullptr;
  }
}

// The TLS stack learns the group from this capability (RFC 8446 section
// 4.2.7 code point; TLS 1.3 only, never DTLS).
int get_capabilities(void*, const char* capability, OSSL_CALLBACK* callback, void* arg) noexcept {
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 1;
  // OpenSSL only reads capability parameters.
  char* name = const_cast<char*>(kHybridGroupName);
  static unsigned int group_id = kHybridGroupId;
  static unsigned int security_bits = kHybridSecurityBits;
  static unsigned int is_kem = 1;
  static int tls13 = 0x0304;
  static int no_dtls = -1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, 0),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, 0),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &tls13),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &tls13),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &no_dtls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &no_dtls),
      OSSL_PARAM_construct_end(),
  };
  return callback(params, arg);
}

void teardown(void*) noexcept {}

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provider_context) noexcept {
  static const OSSL_DISPATCH functions[] = {
      entry(OSSL_FUNC_PROVIDER_TEARDOWN, teardown),
      entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query_operation),
      entry(OSSL_FUNC_PROVIDER_GET_CAPABILITIES, get_capabilities),
      OSSL_DISPATCH{0, nullptr},
  };
  // The functions keep no per-provider state; any non-null context will do.
  static int context_tag = 0;
  *out = functions;
  *provider_context = &context_tag;
  return 1;
}

}  // namespace

void install_hybrid_provider() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] {
    // Both providers stay loaded for the life of the process. Loading one
    // explicitly turns off OpenSSL's implicit loading of the default one,
    // so it is loaded here as well.
    if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, provider_init) != 1) return;
    if (OSSL_PROVIDER_load(nullptr, kProviderName) == nullptr) return;
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return;
    loaded = true;
  });
  if (!loaded) stop("TLS provider failed to load");
}

void raise_pending_stop() {
  if (pending_stop) {
    Stop s = std::move(*pending_stop);
    pending_stop.reset();
    throw s;
  }
}

}  // namespace qv::net::tls
