// The simulated radio-interface proxy.
#include "sim/peers/cellular_radio_proxy_peer.h"

#include <cstring>

namespace vk::sim {

namespace {

// Simulates the radio proxy module: the constructor registers static entry points by ordinal, and
// these find the one live peer through g_proxy. A client opens with its callbacks, then its
// queries are recorded and answered from scripted results, each on a thread of its own. Notify
// pushes notifications to the same client. Scripts, records and the count of answers in progress
// share lock_, and signal_ wakes the waiters when a query arrives or an answer has been delivered.
RadioProxyPeer* g_proxy = nullptr;
const HANDLE kClient = reinterpret_cast<HANDLE>(0xC11E);

// Writes in the host's byte order and does not check bounds: off + 4 must lie within b.
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// Everything one answer needs, copied when the query arrives, so later script changes do not
// affect it. The answering thread owns and deletes it.
struct Answer {
  RADIO_RESULT_ROUTINE routine;
  PVOID context;
  LONG resultCode;
  ULONG token;
  std::vector<uint8_t> data;
  uint32_t delayMs;
};

template <class F>
FARPROC Proc(F f) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

}  // namespace

RadioProxyPeer::RadioProxyPeer() {
  // Set before the module is registered, so the entry points find the peer from the first call.
  g_proxy = this;
  vk::user::RegisterModule(RADIO_PROXY_MODULE, {
                                                   {RADIO_ORD_OPEN, nullptr, Proc(&OpenClient)},
                                                   {RADIO_ORD_ENABLE_NOTIFICATIONS, nullptr, Proc(&EnableNotifications)},
                                                   {RADIO_ORD_CONFIGURATION, nullptr, Proc(&QueryArg<7>)},
                                                   {RADIO_ORD_CAPABILITIES, nullptr, Proc(&Query13)},
                                                   {RADIO_ORD_CAPABILITY_RECORD, nullptr, Proc(&QueryArg<14>)},
                                                   {RADIO_ORD_REGISTRATION, nullptr, Proc(&QueryArg<45>)},
                                                   {RADIO_ORD_CELL_INFO, nullptr, Proc(&QueryArg<84>)},
                                                   {RADIO_ORD_EMERGENCY, nullptr, Proc(&QueryArg<114>)},
                                               });
  results_[RADIO_ORD_CONFIGURATION] = Configuration(7);
  results_[RADIO_ORD_CAPABILITIES] = Capabilities(2);
  results_[RADIO_ORD_CAPABILITY_RECORD] = std::vector<uint8_t>(352, 0);
  results_[RADIO_ORD_REGISTRATION] = Registration(1, 0);
  results_[RADIO_ORD_CELL_INFO] = CellInfo(1, 2, 3, 4);
  results_[RADIO_ORD_EMERGENCY] = std::vector<uint8_t>{0};
}

RadioProxyPeer::~RadioProxyPeer() {
  {
    // Queries from now on are answered without delay. Those already accepted carry their own copy
    // of the delay, which the wait below allows up to 60 seconds for.
    std::lock_guard<std::mutex> g(lock_);
    delays_.clear();
  }
  WaitAnswered(60000);
  vk::user::UnregisterModule(RADIO_PROXY_MODULE);
  g_proxy = nullptr;
}

LONG RadioProxyPeer::OpenClient(DWORD version, RADIO_RESULT_ROUTINE result, RADIO_NOTIFY_ROUTINE notify,
                                const DWORD* codes, DWORD codeCount, PVOID context, LPCSTR clientName,
                                HANDLE* client) {
  RadioProxyPeer* p = g_proxy;
  // Both callbacks are required, because OnQuery and Notify call them without testing for null.
  if (!p || version != 1 || !result || !notify || !client) return -1;
  std::lock_guard<std::mutex> g(p->lock_);
  if (p->openResult_ != 0) return p->openResult_;
  p->result_ = result;
  p->notify_ = notify;
  p->context_ = context;
  p->open_ = true;
  p->clientName_ = clientName ? clientName : "";
  // With a null list the count is ignored and the recorded list is empty.
  p->openCodes_.assign(codes, codes + (codes ? codeCount : 0));
  *client = kClient;
  return 0;
}

LONG RadioProxyPeer::EnableNotifications(HANDLE client, ULONG, const DWORD* codes, DWORD count) {
  RadioProxyPeer* p = g_proxy;
  if (!p || client != kClient || !codes) return -1;
  std::lock_guard<std::mutex> g(p->lock_);
  p->enabledCodes_.assign(codes, codes + count);
  return 0;
}

// This ordinal's entry point takes no argument, so 0 is recorded for it.
LONG RadioProxyPeer::Query13(HANDLE client, ULONG token) {
  return g_proxy ? g_proxy->OnQuery(RADIO_ORD_CAPABILITIES, client, token, 0) : -1;
}

template <WORD N>
LONG RadioProxyPeer::QueryArg(HANDLE client, ULONG token, DWORD argument) {
  return g_proxy ? g_proxy->OnQuery(N, client, token, argument) : -1;
}

LONG RadioProxyPeer::OnQuery(WORD ordinal, HANDLE client, ULONG token, DWORD argument) {
  if (client != kClient) return -1;
  Answer* a = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    queries_.push_back(Query{ordinal, token, argument});
    // An ordinal without a scripted reply is answered normally.
    Reply reply = replies_.count(ordinal) ? replies_[ordinal] : Reply::Answer;
    if (reply != Reply::Never) {
      // An ordinal with no scripted result or delay yields empty data and no wait.
      a = new Answer{result_, context_, 0, token, results_[ordinal], delays_[ordinal]};
      // One extra byte makes the length wrong while the content before it stays intact.
      if (reply == Reply::WrongLength) a->data.push_back(0);
      if (reply == Reply::ResultCode2) a->resultCode = 2;
      // Counted before the thread starts, so WaitAnswered cannot see zero while this answer is
      // still to come.
      answering_++;
    }
  }
  // Sent for unanswered queries as well, since WaitQueries counts what was asked.
  signal_.Notify();
  if (a) {
    // The answer arrives on another thread, possibly before this call has returned to the client.
    HANDLE t = CreateThread(nullptr, 0, AnswerThread, a, 0, nullptr);
    if (t) {
      CloseHandle(t);
    } else {
      delete a;
      std::lock_guard<std::mutex> g(lock_);
      answering_--;
    }
  }
  return 0;
}

DWORD WINAPI RadioProxyPeer::AnswerThread(LPVOID p) {
  auto* a = static_cast<Answer*>(p);
  if (a->delayMs) Sleep(a->delayMs);
  // Called without the lock, so the routine may issue another query. The data is freed right after
  // it returns.
  a->routine(kClient, a->resultCode, a->token, a->data.data(), (DWORD)a->data.size(), a->context);
  delete a;
  RadioProxyPeer* proxy = g_proxy;
  if (proxy) {
    {
      std::lock_guard<std::mutex> g(proxy->lock_);
      // Lowered after the routine has returned, so a successful WaitAnswered means the client's
      // callbacks are finished.
      proxy->answering_--;
    }
    proxy->signal_.Notify();
  }
  return 0;
}

void RadioProxyPeer::SetReply(WORD ordinal, Reply reply) {
  std::lock_guard<std::mutex> g(lock_);
  replies_[ordinal] = reply;
}
void RadioProxyPeer::SetResult(WORD ordinal, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> g(lock_);
  results_[ordinal] = data;
}
void RadioProxyPeer::SetDelayMs(WORD ordinal, uint32_t ms) {
  std::lock_guard<std::mutex> g(lock_);
  delays_[ordinal] = ms;
}
void RadioProxyPeer::SetOpenResult(LONG result) {
  std::lock_guard<std::mutex> g(lock_);
  openResult_ = result;
}

bool RadioProxyPeer::Notify(DWORD code, const std::vector<uint8_t>& data) {
  // The callback is copied out and runs on the caller's thread without the lock, so the client may
  // call back into the proxy. False means no client has opened.
  RADIO_NOTIFY_ROUTINE n;
  PVOID ctx;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_) return false;
    n = notify_;
    ctx = context_;
  }
  n(kClient, code, data.empty() ? nullptr : data.data(), (DWORD)data.size(), ctx);
  return true;
}

std::vector<RadioProxyPeer::Query> RadioProxyPeer::Queries() {
  std::lock_guard<std::mutex> g(lock_);
  return queries_;
}
size_t RadioProxyPeer::QueryCount(WORD ordinal) {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const auto& q : queries_)
    if (q.ordinal == ordinal) n++;
  return n;
}
std::vector<DWORD> RadioProxyPeer::OpenCodes() {
  std::lock_guard<std::mutex> g(lock_);
  return openCodes_;
}
std::vector<DWORD> RadioProxyPeer::EnabledCodes() {
  std::lock_guard<std::mutex> g(lock_);
  return enabledCodes_;
}
std::string RadioProxyPeer::ClientName() {
  std::lock_guard<std::mutex> g(lock_);
  return clientName_;
}
bool RadioProxyPeer::ClientOpen() {
  std::lock_guard<std::mutex> g(lock_);
  return open_;
}
// Counts the queries since construction, not since this call. To wait for one more, pass the
// current QueryCount plus 1.
bool RadioProxyPeer::WaitQueries(WORD ordinal, size_t count, uint32_t ms) {
  return signal_.WaitUntil(
      lock_,
      [&] {
        size_t n = 0;
        for (const auto& q : queries_)
          if (q.ordinal == ordinal) n++;
        return n >= count;
      },
      ms);
}
bool RadioProxyPeer::WaitAnswered(uint32_t ms) {
  return signal_.WaitUntil(lock_, [&] { return answering_ == 0; }, ms);
}

std::vector<uint8_t> RadioProxyPeer::Configuration(DWORD firstKind) {
  std::vector<uint8_t> b(20, 0);
  Put32(b, 0, 1);
  Put32(b, 8, firstKind);
  return b;
}
std::vector<uint8_t> RadioProxyPeer::Capabilities(DWORD word8) {
  std::vector<uint8_t> b(16, 0);
  Put32(b, 8, word8);
  return b;
}
std::vector<uint8_t> RadioProxyPeer::Registration(DWORD status, DWORD systemBits, bool systemValid, DWORD word8) {
  std::vector<uint8_t> b(236, 0);
  // The first word repeats the record's size in bytes.
  Put32(b, 0, 236);
  Put32(b, 8, word8);
  Put32(b, 16, status);
  Put32(b, 24, systemValid ? 1 : 0);
  Put32(b, 28, systemBits);
  return b;
}
std::vector<uint8_t> RadioProxyPeer::CellInfo(DWORD v1, DWORD v2, DWORD v3, DWORD v4, bool valid) {
  std::vector<uint8_t> b(2836, 0);
  // With valid false these two words are 0, but the four values are still written.
  Put32(b, 4, valid ? 4 : 0);
  Put32(b, 8, valid ? 8 : 0);
  Put32(b, 12, v1);
  Put32(b, 16, v2);
  Put32(b, 20, v3);
  Put32(b, 24, v4);
  return b;
}
std::vector<uint8_t> RadioProxyPeer::EmergencyState(DWORD value, bool decisive) {
  std::vector<uint8_t> b(2336, 0);
  // A decisive state sets bits 11 and 3, giving 0x808; otherwise bit 3 alone gives 0x8. The value
  // is written either way.
  Put32(b, 4, decisive ? ((1u << 11) | (1u << 3)) : (1u << 3));
  Put32(b, 20, value);
  Put32(b, 1604, 2);
  return b;
}
std::vector<uint8_t> RadioProxyPeer::Signal(DWORD word8) {
  std::vector<uint8_t> b(28, 0);
  Put32(b, 0, 28);
  Put32(b, 8, word8);
  return b;
}

}  // namespace vk::sim
