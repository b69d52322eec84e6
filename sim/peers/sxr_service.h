// The platform's restart and dump service as its clients meet it: a device named "\Device\SXRN" that publishes an
// interface of its class when announced, answers the query-interface request for that class with its function
// table, and keeps what its clients registered, reported and asked for. It calls a client back (state reports,
// memory release) when told to, on the caller's thread.
//
// Where the client's protocol leaves the service open, it does the simplest thing:
// - ClientInit keeps the client (a GUID registered twice is kept twice) and answers 0; ClientDeinit forgets the
//   first client of the GUID (0, or 0xE00A8101 when none); SendState, DumpStart, DumpAddData and DumpStop answer 0.
// - A programmed status (FailNext) answers the next call of that function instead, and that call changes nothing.
// - The query-interface answer is synchronous unless PendQueryInterface is set: then the request is marked pending
//   and completed on a system worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diag/sxr_client.h"

namespace vk::sim {

class SxrService {
 public:
  // One call of the function table, as the service saw it.
  struct Call {
    std::string op;  // "ClientInit", "ClientDeinit", "SendState", "DumpStart", "DumpAddData", "DumpStop"
    GUID guid{};
    std::string name, description;
    SXR_CLIENT_CALLBACKS callbacks{};  // a copy of the record handed over
    std::vector<SXR_DUMP_SEGMENT> segments;  // the array handed over (empty for none)
    uint32_t segment_count = 0;              // the count handed over
    void* context = nullptr;
    uint64_t state_size = 0;
    uint32_t state = 0;
    std::string dump_start_name;  // the name field of a dump-start record (empty without a record)
  };

  SxrService();
  ~SxrService();
  SxrService(const SxrService&) = delete;
  SxrService& operator=(const SxrService&) = delete;

  // The device interface arrives (every registered interface notification hears of it) or leaves.
  void Arrive();
  void Depart();
  // Removal of the device, as the clients' target-device notifications see it.
  void QueryRemove();
  void RemoveCancelled();
  void RemoveComplete();

  void FailNext(const std::string& op, NTSTATUS status);
  void SetQueryInterfaceStatus(NTSTATUS status);
  void PendQueryInterface(bool pend);

  std::vector<Call> Calls();
  void ClearCalls();
  // Query-interface requests answered, and target-device notifications on the service's file objects.
  uint32_t queries();
  size_t watchers();
  // Clients registered now.
  size_t clients();
  // Calls every registered client's state-notification callback (false when there was none to call).
  bool ReportState(uint32_t state_id, void* state_record);
  // Calls every registered client's memory-release callback.
  bool ReleaseMemory();

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  static VOID CompleteLater(PDEVICE_OBJECT device, PVOID context);
  static SXR_CLIENT_INIT ClientInit;
  static SXR_CLIENT_DEINIT ClientDeinit;
  static SXR_SEND_STATE SendState;
  static SXR_DUMP_START DumpStart;
  static SXR_DUMP_STOP DumpStop;
  static SXR_DUMP_ADD_DATA DumpAddData;
  // Records a call that changes nothing and answers it (a programmed status, else 0).
  static NTSTATUS Answer(Call call);
  // The status the call answers: a programmed one (taken), else 0.
  bool Programmed(const std::string& op, NTSTATUS* status);
  void Record(Call call);

  DRIVER_OBJECT driver_{};
  DEVICE_OBJECT device_{};
  std::mutex lock_;
  std::vector<Call> calls_;
  std::vector<Call> registered_;
  std::map<std::string, NTSTATUS> fail_next_;
  NTSTATUS query_status_ = STATUS_SUCCESS;
  bool pend_ = false;
  uint32_t queries_ = 0;
};

}  // namespace vk::sim
