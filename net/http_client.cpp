#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/stop.hpp"
#include "net/tls/hybrid_provider.hpp"
#include "net/tls/x25519_mlkem768.hpp"

namespace qv::net {

namespace detail {
// The PEM bundle built into the program (generated from the build machine's
// CA bundle; see net/CMakeLists.txt).
extern const std::uint8_t kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;
}  // namespace detail

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

struct StoreDeleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct CertDeleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

// Adds every certificate of a PEM text to the store; false when the text
// holds none or anything that does not parse.
bool add_pem(X509_STORE* store, std::string_view pem) {
  const std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  std::size_t added = 0;
  for (;;) {
    const std::unique_ptr<X509, CertDeleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) break;
    ++added;
  }
  // The loop ends on "no start line" at the end of the text; any other
  // error means a damaged certificate.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return added > 0 && clean_end;
}

// Parsing the list costs tens of milliseconds with OpenSSL 3.0, so it is done
// once: every connection's TLS context takes a reference to the same store.
Store make_store(std::string_view extra_pem) {
  Store store(X509_STORE_new());
  if (!store) stop("root certificate store could not be made");
  const std::string_view builtin(reinterpret_cast<const char*>(detail::kBuiltinRoots),
                                 detail::kBuiltinRootsSize);
  if (!add_pem(store.get(), builtin)) stop("built-in root certificates do not parse");
  if (!extra_pem.empty() && !add_pem(store.get(), extra_pem)) stop("test root does not parse");
  return store;
}

Store shared_builtin_store() {
  static const Store store = make_store({});
  if (X509_STORE_up_ref(store.get()) != 1) stop("root certificate store could not be shared");
  return Store(store.get());
}

// Set when the server of the handshake under way on this thread refused it
// before its ServerHello with a handshake_failure alert. The client offers
// one group only, so that alert at that point means the server has no
// X25519MLKEM768. A handshake runs on the thread that called send(), which
// clears the flag first.
thread_local bool key_exchange_refused = false;

void watch_handshake(const SSL* ssl, int where, int value) noexcept {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  constexpr int kAlertDescriptionBits = 0xff;  // the level sits above it
  const bool handshake_failure = (value & kAlertDescriptionBits) == SSL_AD_HANDSHAKE_FAILURE;
  // Until the ServerHello is read the client stays in the state that wrote
  // its ClientHello.
  if (handshake_failure && SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO) key_exchange_refused = true;
}

// Runs when curl has set up a new connection's TLS context: the context
// trusts the program's roots and nothing else, and logs no secrets.
CURLcode use_roots(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(user));
  // curl installs a key-log writer when SSLKEYLOGFILE is set; traffic secrets
  // never leave the process, whatever the environment says.
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  SSL_CTX_set_info_callback(ctx, &watch_handshake);
  return CURLE_OK;
}

bool append(CurlList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();  // the new head owns the old nodes
  list.reset(head);
  return true;
}

// The TLS library under libcurl must be the one that the provider was
// loaded into; any other would never offer the hybrid group.
void start_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    tls::install_hybrid_provider();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) stop("HTTP client failed to start");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr ||
        !std::string_view(info->ssl_version).starts_with("OpenSSL/3.")) {
      stop("HTTP client is not built on OpenSSL 3");
    }
    // Without a resolver of its own, curl (which may not use signals here)
    // could not end a slow name lookup at the time limit.
    if ((info->features & CURL_VERSION_ASYNCHDNS) == 0) {
      stop("HTTP client lacks asynchronous name resolution");
    }
  });
}

// Lowest and highest TLS version, both 1.3 (curl keeps the highest in the
// upper 16 bits).
constexpr long kTls13Only = CURL_SSLVERSION_TLSv1_3 | (CURL_SSLVERSION_TLSv1_3 << 16);

// Header names compare without regard to case (RFC 9110 section 5.1).
bool is_content_type(std::string_view name) noexcept {
  static constexpr std::string_view kName = "content-type";
  return name.size() == kName.size() &&
         curl_strnequal(name.data(), kName.data(), kName.size()) != 0;
}

bool is_success(long status) noexcept { return status >= 200 && status <= 299; }

// curl takes the URL as a C string, so a NUL would silently cut it short;
// CR, LF and the other C0 controls and DEL have no place in a URL either
// (RFC 3986 section 2).
bool has_control_character(std::string_view url) noexcept {
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr unsigned char kDelete = 0x7f;
  return std::ranges::any_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < kFirstPrintable || b == kDelete;
  });
}

// The most of an unwanted success body that is read to keep its connection.
constexpr std::size_t kDiscardedBodyLimit = 65536;

// Idle handles kept for reuse; more are only made while several threads send
// at once, and those beyond this many are closed when they finish.
constexpr std::size_t kMaxIdleHandles = 4;

// What the body callback needs of one exchange.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t success_limit = kMaxReplyBytes;
  bool read_success_body = true;
  Bytes body;
  std::optional<std::size_t> exceeded_limit;
  // Bytes of an unwanted success body read and dropped so far.
  std::size_t discarded = 0;
  bool skipped = false;
  const std::function<bool(ByteView)>* sink = nullptr;
  bool sink_stopped = false;
  // The status of the final reply once all of its headers are in; 0 before.
  long final_status = 0;
  // A byte of a reply has come (a header line at least).
  bool reply_began = false;
  // How often a connection was ready and the request about to be sent. curl
  // sends a request again, on a fresh connection, when a kept connection
  // dies before any byte of the reply arrives; the first copy may have been
  // received and acted on all the same.
  int requests_sent = 0;
};

int on_request_start(void* user, char*, char*, int, int) noexcept {
  ++static_cast<Transfer*>(user)->requests_sent;
  return CURL_PREREQFUNC_OK;
}

// Marks the end of the final reply's headers (the empty line), so that a
// failure after it is known to have happened while the body was read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->reply_began = true;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    constexpr long kFirstFinalStatus = 200;  // 1xx replies are interim
    if (status >= kFirstFinalStatus) transfer->final_status = status;
  }
  return length;
}

// Runs as the reply streams in, so an over-long body ends the exchange as
// soon as it passes the limit, whatever the server announced.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  const bool success = is_success(status);
  if (success && !transfer->read_success_body) {
    // A short body is read to its end and dropped, so that the connection
    // stays usable for the next request; a long one is not worth the wait
    // and ends the exchange (and the connection) here.
    transfer->discarded += length;
    if (transfer->discarded <= kDiscardedBodyLimit) return length;
    transfer->skipped = true;
    return 0;
  }
  if (success && transfer->sink != nullptr) {
    bool go_on = false;
    try {
      go_on = (*transfer->sink)(ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
    } catch (...) {
    }
    if (!go_on) {
      transfer->sink_stopped = true;
      return 0;
    }
    return length;
  }
  const std::size_t limit = success ? transfer->success_limit : kMaxReplyBytes;
  if (length > limit - transfer->body.size()) {
    transfer->exceeded_limit = limit;
    return 0;
  }
  try {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    transfer->body.insert(transfer->body.end(), bytes, bytes + length);
  } catch (...) {
    return 0;
  }
  return length;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0') {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace

std::string reply_too_large_text(std::size_t limit) {
  return "reply body larger than " + std::to_string(limit) + " bytes";
}

// Each curl handle keeps its open connections and the TLS sessions of its
// servers, so the requests of a sync go over one connection, and a later
// connection to the same server resumes its session. A handle serves one
// request at a time: send() takes an idle one (or makes one) and gives it
// back when the exchange is over.
struct HttpsClient::Settings {
  Store roots;  // the built-in list and any root added by a test
  std::chrono::milliseconds time_limit;
  std::mutex idle_mutex;
  std::vector<CurlEasy> idle;  // the most recently used last

  CurlEasy take() {
    {
      const std::scoped_lock lock(idle_mutex);
      if (!idle.empty()) {
        CurlEasy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void give_back(CurlEasy easy) {
    // Every option goes back to its default, so the idle handle keeps no
    // pointer into the finished exchange (its error buffer, header list and
    // body); its connections and TLS sessions stay.
    curl_easy_reset(easy.get());
    const std::scoped_lock lock(idle_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(easy));
  }
};

HttpsClient::HttpsClient() : HttpsClient(HttpsTestHooks{}) {}

HttpsClient::HttpsClient(HttpsTestHooks hooks) {
  start_library_once();
  Store roots =
      hooks.extra_root_pem.empty() ? shared_builtin_store() : make_store(hooks.extra_root_pem);
  settings_ = std::make_unique<Settings>();
  settings_->roots = std::move(roots);
  settings_->time_limit = hooks.time_limit;
}

HttpsClient::~HttpsClient() = default;
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;

std::chrono::milliseconds HttpsClient::time_limit() const { return settings_->time_limit; }

HttpResult HttpsClient::send(const HttpRequest& request) const {
  if (has_control_character(request.url)) {
    return std::unexpected(HttpFailure::before_sending(kUrlControlCharacterText));
  }
  // The exchange ends at whichever comes first, the client's limit or the
  // request's deadline. curl counts its limit in whole milliseconds from the
  // start of the exchange, and takes 0 for no limit at all: what is left of
  // the time is rounded up, so the limit never falls to 0.
  std::chrono::milliseconds limit = settings_->time_limit;
  if (request.deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (*request.deadline <= now) {
      return std::unexpected(HttpFailure::before_sending(kDeadlinePassedText));
    }
    limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - now));
  }
  CurlEasy easy = settings_->take();
  if (!easy)
    return std::unexpected(HttpFailure::before_sending("HTTP client could not start a request"));
  CURL* const h = easy.get();
  // The handle goes back for the next request whatever the outcome; curl
  // itself closes a connection that an exchange left unusable.
  struct GiveBack {
    Settings& settings;
    CurlEasy& easy;
    ~GiveBack() { settings.give_back(std::move(easy)); }
  } const give_back{*settings_, easy};

  std::array<char, CURL_ERROR_SIZE> error{};
  Transfer transfer;
  transfer.easy = h;
  transfer.success_limit = request.body_limit;
  transfer.read_success_body = request.read_success_body;
  if (request.on_success_body) transfer.sink = &request.on_success_body;

  // curl adds a form content type to every body and delays large ones
  // behind "Expect: 100-continue"; the mailbox protocol wants neither.
  CurlList headers;
  bool has_content_type = false;
  bool listed = append(headers, "Expect:");
  for (const HttpHeader& header : request.headers) {
    if (is_content_type(header.name)) has_content_type = true;
    // "name;" is curl's way of sending a header with an empty value.
    listed = listed && append(headers, header.value.empty() ? header.name + ";"
                                                            : header.name + ": " + header.value);
  }
  if (!has_content_type) listed = listed && append(headers, "Content-Type:");
  if (!listed)
    return std::unexpected(HttpFailure::before_sending("HTTP client could not build the request"));

  static constexpr char kEmptyBody[] = "";
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, name, value);
  };
  option(CURLOPT_ERRORBUFFER, error.data());
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, request.url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  option(CURLOPT_PROXY, "");  // no proxy from the environment
  option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  option(CURLOPT_SSLVERSION, kTls13Only);
  option(CURLOPT_SSL_EC_CURVES, tls::kHybridGroupName);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the built-in roots: curl loads neither the system's bundle nor its
  // folder, and use_roots installs the program's store.
  option(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  option(CURLOPT_SSL_CTX_FUNCTION, &use_roots);
  option(CURLOPT_SSL_CTX_DATA, static_cast<void*>(settings_->roots.get()));
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  option(CURLOPT_PREREQFUNCTION, &on_request_start);
  option(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
  switch (request.method) {
    case HttpMethod::Get: option(CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::Put:
    case HttpMethod::Post:
      option(CURLOPT_POST, 1L);
      option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      option(CURLOPT_POSTFIELDS, request.body.empty()
                                     ? static_cast<const void*>(kEmptyBody)
                                     : static_cast<const void*>(request.body.data()));
      if (request.method == HttpMethod::Put) option(CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }
  if (set != CURLE_OK)
    return std::unexpected(HttpFailure::before_sending(describe(set, error.data())));

  key_exchange_refused = false;
  const CURLcode code = curl_easy_perform(h);
  tls::raise_pending_stop();
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.skipped)) {
    // An error reply is complete with its status, and so is a success whose
    // body the caller does not want; a body that cannot be read (too long,
    // cut off, out of time) leaves it with an empty one.
    const bool status_only = !is_success(transfer.final_status) || !transfer.read_success_body;
    if (transfer.final_status != 0 && status_only) {
      return HttpReply{static_cast<int>(transfer.final_status), {}, transfer.requests_sent > 1};
    }
    if (code == CURLE_WRITE_ERROR && transfer.sink_stopped) {
      return std::unexpected(std::string(kReaderStoppedText));
    }
    if (code == CURLE_WRITE_ERROR && transfer.exceeded_limit) {
      return std::unexpected(reply_too_large_text(*transfer.exceeded_limit));
    }
    // curl's own detail for a refused handshake names only the alert.
    const bool refused = code == CURLE_SSL_CONNECT_ERROR && key_exchange_refused;
    std::string text = describe(code, refused ? kNoCommonKeyExchangeDetail : error.data());
    if (transfer.requests_sent == 0) {
      return std::unexpected(HttpFailure::before_sending(std::move(text)));
    }
    if (transfer.reply_began) return std::unexpected(HttpFailure::in_reply(std::move(text)));
    return std::unexpected(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpReply reply;
  reply.status = static_cast<int>(status);
  reply.resent = transfer.requests_sent > 1;
  if (transfer.read_success_body || !is_success(status)) reply.body = std::move(transfer.body);
  return reply;
}

}  // namespace qv::net
