// The radio-interface proxy, simulated: a module "rilproxy.dll" whose exports by ordinal open one client, record
// the queries and answer each on a thread of its own with a fixture record, late, never, with the wrong length or
// with result code 2. Notifications are delivered when the test sends them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/user/radio_proxy.h"
#include "platform/user/sim_user.h"
#include "sim/peers/gnss_peer_support.h"

namespace vk::sim {

class RadioProxyPeer {
 public:
  enum class Reply { Answer, Never, WrongLength, ResultCode2 };
  struct Query {
    WORD ordinal;
    ULONG token;
    DWORD argument;
  };

  RadioProxyPeer();   // registers the module (one proxy per process)
  ~RadioProxyPeer();  // waits for its answer threads, unregisters

  void SetReply(WORD ordinal, Reply reply);
  void SetResult(WORD ordinal, const std::vector<uint8_t>& data);
  void SetDelayMs(WORD ordinal, uint32_t ms);
  void SetOpenResult(LONG result);

  // Delivers a notification to the client on the calling thread; false without a client.
  bool Notify(DWORD code, const std::vector<uint8_t>& data);

  std::vector<Query> Queries();
  size_t QueryCount(WORD ordinal);
  std::vector<DWORD> OpenCodes();
  std::vector<DWORD> EnabledCodes();
  std::string ClientName();
  bool ClientOpen();
  bool WaitQueries(WORD ordinal, size_t count, uint32_t ms);
  // Waits until every answer thread has delivered.
  bool WaitAnswered(uint32_t ms);

  // Fixture records.
  static std::vector<uint8_t> Configuration(DWORD firstKind);
  static std::vector<uint8_t> Capabilities(DWORD word8);
  static std::vector<uint8_t> Registration(DWORD status, DWORD systemBits, bool systemValid = true,
                                           DWORD word8 = 0);
  static std::vector<uint8_t> CellInfo(DWORD v1, DWORD v2, DWORD v3, DWORD v4, bool valid = true);
  static std::vector<uint8_t> EmergencyState(DWORD value, bool decisive = true);
  static std::vector<uint8_t> Signal(DWORD word8);

  // Exports (by ordinal).
  static LONG OpenClient(DWORD version, RADIO_RESULT_ROUTINE result, RADIO_NOTIFY_ROUTINE notify, const DWORD* codes,
                         DWORD codeCount, PVOID context, LPCSTR clientName, HANDLE* client);
  static LONG EnableNotifications(HANDLE client, ULONG token, const DWORD* codes, DWORD count);
  static LONG Query13(HANDLE client, ULONG token);
  template <WORD N>
  static LONG QueryArg(HANDLE client, ULONG token, DWORD argument);

 private:
  LONG OnQuery(WORD ordinal, HANDLE client, ULONG token, DWORD argument);
  static DWORD WINAPI AnswerThread(LPVOID p);

  std::mutex lock_;
  PeerSignal signal_;
  RADIO_RESULT_ROUTINE result_ = nullptr;
  RADIO_NOTIFY_ROUTINE notify_ = nullptr;
  PVOID context_ = nullptr;
  bool open_ = false;
  LONG openResult_ = 0;
  std::string clientName_;
  std::vector<DWORD> openCodes_, enabledCodes_;
  std::vector<Query> queries_;
  std::map<WORD, Reply> replies_;
  std::map<WORD, std::vector<uint8_t>> results_;
  std::map<WORD, uint32_t> delays_;
  int answering_ = 0;
};

}  // namespace vk::sim
