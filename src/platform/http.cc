#include "platform/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/fs.h"
#include "base/text.h"
#include "zelk/build_config.h"

namespace zelk::platform {

namespace {

void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The memory that the bodies of one client's transfers take together.
struct bodyBudget {
  size_t limit = 0;
  std::atomic<size_t> held{0};
};

// One transfer in progress.
struct transfer {
  CURL* easy = nullptr;
  const BodyLimit* limit = nullptr;
  const std::function<void(size_t)>* onLength = nullptr;
  HTTPResponse response;
  long status = -1;
  size_t keep = 0;
  const Context* ctx = nullptr;
  // Stall detection: when a byte last moved either way, the progress
  // counters seen then, and whether the transfer was stopped for it.
  std::chrono::seconds stallTimeout{0};
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool stalled = false;
  // Speed check: the bytes that must move in each stall time, when the
  // current window began and the count of bytes then.
  size_t minimumSpeed = 0;
  std::chrono::steady_clock::time_point windowStart = lastMove;
  curl_off_t windowMoved = 0;
  bool slow = false;
  // The body's share of the client's budget: at least its capacity.
  bodyBudget* budget = nullptr;
  size_t reserved = 0;
  bool overBudget = false;

  // Makes the body's capacity at least size (and its share of the budget
  // with it); false when the budget has no room left.
  bool grow(size_t size) {
    std::string& body = response.Body;
    if (size <= body.capacity()) return true;
    // Doubling, as appending would, but never past what is kept.
    size_t capacity = std::min(std::max(size, body.capacity() * 2), std::max(size, keep));
    size_t more = capacity - reserved;
    if (budget->held.fetch_add(more) + more > budget->limit) {
      budget->held.fetch_sub(more);
      overBudget = true;
      return false;
    }
    reserved = capacity;
    body.reserve(capacity);
    return true;
  }
  ~transfer() {
    if (budget != nullptr) budget->held.fetch_sub(reserved);
  }

  void moved() { lastMove = std::chrono::steady_clock::now(); }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  t->moved();
  if (t->status < 0) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status = status;
    t->keep = (*t->limit)(static_cast<int>(status));
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && !t->grow(std::min(static_cast<size_t>(length), t->keep))) return CURL_WRITEFUNC_ERROR;
    if (length > 0 && status >= 200 && status < 300 && t->onLength && *t->onLength) (*t->onLength)(static_cast<size_t>(length));
  }
  std::string& body = t->response.Body;
  if (!t->grow(std::min(body.size() + n, t->keep))) return CURL_WRITEFUNC_ERROR;
  if (body.size() + n > t->keep) {
    body.append(data, t->keep - body.size());
    t->response.Truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  t->moved();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response starts (after an interim one or a proxy's answer).
    t->response.Headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), lower);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response.Headers.emplace_back(std::move(name), std::string(value));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (down != t->down || up != t->up) {
    t->down = down;
    t->up = up;
    t->moved();
  }
  if (t->stallTimeout.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - t->lastMove >= t->stallTimeout) {
    t->stalled = true;
    return 1;
  }
  if (t->minimumSpeed > 0 && now - t->windowStart >= t->stallTimeout) {
    const curl_off_t moved = down + up - t->windowMoved;
    if (moved < static_cast<curl_off_t>(t->minimumSpeed) * t->stallTimeout.count()) {
      t->slow = true;
      return 1;
    }
    t->windowStart = now;
    t->windowMoved = down + up;
  }
  return 0;
}


// Whether the requests can verify against one bundle file: the configured
// authority file, or curl's built-in default bundle when it exists.
bool caBundleAvailable(const HTTPOptions& options) {
  if (!options.CAFile.empty()) return true;
  static const bool present = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->cainfo != nullptr && ::access(info->cainfo, R_OK) == 0;
  }();
  return present;
}

// The PEM text of every trusted authority when some are added to the
// store: curl takes either a bundle file or a text, so the bundle's text
// and the added ones are joined. Empty when nothing is added.
std::string trustedText(const HTTPOptions& options) {
  if (options.ExtraCA.empty()) return "";
  std::string bundle = options.CAFile;
  if (bundle.empty()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->cainfo != nullptr) bundle = info->cainfo;
  }
  std::string text;
  if (!bundle.empty()) {
    if (auto read = ReadFile(bundle); read.ok()) text = std::move(*read);
  }
  return text + "\n" + options.ExtraCA;
}

void setBlob(CURL* h, CURLoption option, const std::string& text) {
  curl_blob blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

}  // namespace

// The caches that the requests of one client share, with the locks curl
// asks for when handles on several threads use them.
struct HTTPClient::shared {
  CURLSH* share = nullptr;
  bodyBudget budget;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Idle handles, kept for the next request: setting up a multi handle
  // (with its wake-up socket pair) for every request costs more than the
  // request itself on a fast network.
  struct handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  // Two pools: a handle once given the share keeps it through a reset, and
  // giving the share to a handle that has its own TLS session cache would
  // lose that cache's memory; so handles for the shared driver (no share)
  // and handles with the share are never swapped.
  std::mutex poolLock;
  std::vector<handles> idle[2];

  handles take(bool multiplexed) {
    {
      std::lock_guard guard(poolLock);
      std::vector<handles>& pool = idle[multiplexed ? 1 : 0];
      if (!pool.empty()) {
        handles h = pool.back();
        pool.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    // A transfer for the shared driver runs on the driver's multi handle,
    // so it needs none of its own.
    handles h{curl_easy_init(), multiplexed ? nullptr : curl_multi_init()};
    if (!h.easy || (!multiplexed && !h.multi)) {
      release(h);
      return {};
    }
    return h;
  }
  void give(handles h, bool multiplexed) {
    std::lock_guard guard(poolLock);
    idle[multiplexed ? 1 : 0].push_back(h);
  }
  static void release(handles h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
  }

  // The transfers over TLS, from every thread, go through one multi handle
  // driven by a thread of its own: requests to one host then share a
  // connection as streams of HTTP/2 where the server offers it, instead of
  // a connection (and a handshake) each. Plain HTTP stays on the caller's
  // thread and its own handle.
  struct job {
    CURL* easy = nullptr;
    CURLcode result = CURLE_OK;
    std::string failure;  // the multi handle's own failure, if any
    bool cancel = false;
    bool finished = false;
  };
  std::once_flag driverOnce;
  CURLM* driverMulti = nullptr;
  std::thread driverThread;
  std::mutex driverLock;
  std::condition_variable driverFinished;
  bool driverStopping = false;
  std::vector<job*> incoming;
  std::map<CURL*, job*> running;

  void startDriver() {
    driverMulti = curl_multi_init();
    if (!driverMulti) return;
    curl_multi_setopt(driverMulti, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    try {
      driverThread = std::thread([this] { drive(); });
    } catch (const std::system_error&) {
      curl_multi_cleanup(driverMulti);
      driverMulti = nullptr;
    }
  }

  void stopDriver() {
    if (!driverThread.joinable()) return;
    {
      std::lock_guard guard(driverLock);
      driverStopping = true;
    }
    curl_multi_wakeup(driverMulti);
    driverThread.join();
    curl_multi_cleanup(driverMulti);
  }

  // Ends a job under driverLock.
  void finish(job* j, CURLcode result, std::string failure = {}) {
    curl_multi_remove_handle(driverMulti, j->easy);
    j->result = result;
    j->failure = std::move(failure);
    j->finished = true;
    running.erase(j->easy);
    driverFinished.notify_all();
  }

  void drive() {
    for (;;) {
      {
        std::lock_guard guard(driverLock);
        if (driverStopping) break;
        for (job* j : incoming) {
          if (CURLMcode mc = curl_multi_add_handle(driverMulti, j->easy); mc != CURLM_OK) {
            j->failure = curl_multi_strerror(mc);
            j->finished = true;
            driverFinished.notify_all();
            continue;
          }
          running.emplace(j->easy, j);
        }
        incoming.clear();
        std::vector<job*> canceled;
        for (const auto& [easy, j] : running) {
          if (j->cancel) canceled.push_back(j);
        }
        for (job* j : canceled) finish(j, CURLE_ABORTED_BY_CALLBACK);
      }
      int active = 0;
      CURLMcode mc = curl_multi_perform(driverMulti, &active);
      {
        std::lock_guard guard(driverLock);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(driverMulti, &queued)) {
          if (msg->msg != CURLMSG_DONE) continue;
          auto it = running.find(msg->easy_handle);
          if (it != running.end()) finish(it->second, msg->data.result);
        }
        if (mc != CURLM_OK) {
          while (!running.empty()) finish(running.begin()->second, CURLE_OK, curl_multi_strerror(mc));
        }
      }
      curl_multi_poll(driverMulti, nullptr, 0, 1000, nullptr);
    }
    // Nothing waits any more: the client is going away.
    std::lock_guard guard(driverLock);
    while (!running.empty()) finish(running.begin()->second, CURLE_ABORTED_BY_CALLBACK);
  }

  // Runs one prepared transfer on the driver and waits for its end; ctx
  // ending stops it at once.
  Result<CURLcode> transferShared(const Context& ctx, CURL* easy) {
    std::call_once(driverOnce, [this] { startDriver(); });
    if (!driverMulti) return NewError("cannot start an HTTP transfer");
    job j;
    j.easy = easy;
    {
      std::lock_guard guard(driverLock);
      incoming.push_back(&j);
    }
    curl_multi_wakeup(driverMulti);
    OnDoneScope wake(ctx, [this, &j] {
      {
        std::lock_guard guard(driverLock);
        j.cancel = true;
      }
      curl_multi_wakeup(driverMulti);
    });
    std::unique_lock lock(driverLock);
    driverFinished.wait(lock, [&] { return j.finished; });
    if (!j.failure.empty()) return NewError(j.failure);
    return j.result;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<shared*>(user)->locks[data].unlock(); }
};

std::string HTTPBudgetError::Message() const {
  return Sprintf("response bodies read at once would take more than %s", FormatBytes(Budget));
}

std::string HTTPStallError::Message() const {
  if (Speed > 0) return Sprintf("slower than %s/s for %d s", FormatBytes(Speed), After.count());
  return Sprintf("no data moved for %d s", After.count());
}

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (key == name) return value;
  }
  return "";
}

HTTPClient::HTTPClient(HTTPOptions options) : options_(std::move(options)), shared_(std::make_unique<shared>()) {
  initializeCurl();
  trusted_ = trustedText(options_);
  shared_->budget.limit = options_.BodyBudget;
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTPClient::~HTTPClient() {
  if (!shared_) return;
  shared_->stopDriver();
  for (const std::vector<shared::handles>& pool : shared_->idle) {
    for (shared::handles h : pool) shared::release(h);
  }
  if (shared_->share) curl_share_cleanup(shared_->share);
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& request, const BodyLimit& limit) {
  if (Error err = ctx.Err(); !err.ok()) return err;
  transfer t;
  t.limit = &limit;
  t.onLength = &request.OnLength;
  t.ctx = &ctx;
  t.stallTimeout = request.StallTimeout;
  t.minimumSpeed = request.MinimumSpeed;
  t.budget = &shared_->budget;
  // Over TLS the connection may carry several requests at once as HTTP/2
  // streams; a new transfer waits for a connection under way to the host
  // rather than opening one more.
  const bool multiplexed = request.URL.size() >= 8 && std::equal(request.URL.begin(), request.URL.begin() + 8,
                                                                  "https://", [](char a, char b) { return lower(a) == b; });
  shared::handles handles = shared_->take(multiplexed);
  if (!handles.easy) return NewError("cannot start an HTTP transfer");
  // The handles go back to the pool on every way out.
  std::unique_ptr<shared::handles, std::function<void(shared::handles*)>> lease(
      &handles, [this, multiplexed](shared::handles* h) { shared_->give(*h, multiplexed); });
  t.easy = handles.easy;
  CURL* h = handles.easy;

  struct curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.Headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // Large uploads go at once, without waiting for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  headerList.reset(headers);

  char errorText[CURL_ERROR_SIZE] = {0};
  if (multiplexed) {
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string("zelk/") + build::kVersion).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (!options_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CAFile.c_str());
  // With a certificate directory set, curl loads the whole trust store
  // again for every new TLS connection; with the bundle file alone it keeps
  // the loaded store for the handle's later connections. Loading the system
  // bundle costs a noticeable fraction of a second, so the directory is
  // dropped whenever a bundle file is there to verify against.
  if (caBundleAvailable(options_) || !trusted_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (!trusted_.empty()) setBlob(h, CURLOPT_CAINFO_BLOB, trusted_);
  if (options_.Insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!request.Proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, request.Proxy.c_str());
  if (!request.NoProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, request.NoProxy.c_str());
  if (!request.CertFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, request.CertFile.c_str());
  if (!request.KeyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, request.KeyFile.c_str());
  if (!request.CertPEM.empty()) setBlob(h, CURLOPT_SSLCERT_BLOB, request.CertPEM);
  if (!request.KeyPEM.empty()) setBlob(h, CURLOPT_SSLKEY_BLOB, request.KeyPEM);
  if (request.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" || !request.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (!request.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }

  CURLcode result = CURLE_OK;
  if (multiplexed) {
    result = ZELK_TRY(shared_->transferShared(ctx, h));
  } else {
    curl_multi_add_handle(handles.multi, h);
    // Cancellation wakes the wait below at once.
    CURLM* m = handles.multi;
    OnDoneScope wake(ctx, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return Errorf("%s", curl_multi_strerror(mc));
      }
      int queued = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(m, h);
  }

  if (ctx.Done()) return ctx.Err();
  if (t.stalled) return MakeError<HTTPStallError>(t.stallTimeout);
  if (t.slow) return MakeError<HTTPStallError>(t.stallTimeout, t.minimumSpeed);
  if (t.overBudget) return MakeError<HTTPBudgetError>(shared_->budget.limit);
  if (result == CURLE_WRITE_ERROR && t.response.Truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
    long answered = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
    if (answered > 0) return MakeError<HTTPBodyError>(std::move(text));
    return NewError(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.Status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace zelk::platform
