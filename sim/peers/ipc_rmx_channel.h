// The platform's shared-memory channel driver "\Device\RMX", simulated: channel ports are paired by name, so two
// routers in one process that open the same port name are two nodes joined by one channel. Messages stay whole,
// each end's queue is bounded by its FIFO size, and the data-available, opened and closed events are signalled as
// the channel driver does. Fault knobs drop, duplicate or corrupt messages, fail opens and reads, hold reads, and
// close and reopen channels.
//
// Behaviour chosen where the channel driver's own working is not given:
// - the open record's port name, edge, flags and FIFO size are recorded; only the name and FIFO size act;
// - "opened" is signalled on both ends when the second end of a name opens; "closed" on the other end when one
//   end closes (or the test closes the channel);
// - a write to an end without a partner, or beyond the partner's free FIFO room, fails with
//   STATUS_DEVICE_NOT_READY or STATUS_INSUFFICIENT_RESOURCES and the message is lost;
// - a write of no bytes succeeds and delivers nothing (the size query could not tell it from no message);
// - the size query answers the size of the oldest whole message, 0 when none; a read takes the oldest message whole:
//   a buffer smaller than it gets what fits, the rest is dropped and the read completes with STATUS_BUFFER_OVERFLOW.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wdf/sim_wdf_io.h"

namespace vk::sim {

#define IPC_RMX_IOCTL_OPEN_PORT 0x22003u
#define IPC_RMX_IOCTL_NEXT_SIZE 0x22013u
extern const GUID kRmxInterfaceGuid;  // {F9D15453-8335-434C-AA72-FCD925F135F3}

struct RmxOpenRecord {
  std::string name;
  uint32_t edge;
  uint32_t flags;
  uint32_t fifoSize;
};

struct RmxFaults {
  uint32_t dropNext = 0;       // writes lost on the way
  uint32_t duplicateNext = 0;  // writes delivered twice
  uint32_t corruptNext = 0;    // writes whose first byte (the version) is flipped
  uint32_t truncateNext = 0;   // writes cut to 16 bytes
  bool failOpen = false;       // the open-port control fails
  bool failReads = false;      // reads fail (the message stays queued)
  uint32_t failNextReads = 0;  // this many reads fail (the message stays queued)
  uint32_t holdReadsMs = 0;    // a read is answered only after this long (simulated), the channel not locked meanwhile
};

class RmxChannel : public vk::wdf::SimDevice {
 public:
  // Registers "\Device\RMX" and announces its device interface.
  static RmxChannel* Install();
  static void Uninstall();
  static RmxChannel* Get();

  NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS& params, void** file) override;
  void Close(void* file) override;
  void Release(void* file) override;
  void Io(vk::wdf::SimIo* io) override;

  // Test controls, by port name.
  void SetFaults(const std::string& port, const RmxFaults& faults);
  void CloseChannel(const std::string& port);   // both ends see "closed"; writes fail until reopened
  void ReopenChannel(const std::string& port);  // both ends see "opened"
  size_t OpenEnds(const std::string& port);
  std::vector<RmxOpenRecord> OpenRecords();
  uint64_t MessagesWritten(const std::string& port);
  uint64_t ReadRequests(const std::string& port);

  // A scripted end (a remote node in the test's hands): opened as one side of the port's channel.
  struct End;
  End* OpenScriptedEnd(const std::string& port, uint32_t fifoSize);
  void CloseScriptedEnd(End* end);
  // Writes one whole message from the scripted end; false when it could not be queued.
  bool ScriptedWrite(End* end, const std::vector<uint8_t>& message);
  // Takes the oldest message queued for the scripted end.
  bool ScriptedRead(End* end, std::vector<uint8_t>* message);

 private:
  struct Port;
  std::mutex lock_;
  std::vector<Port*> ports_;
  // Message buffers read out already, kept (under the lock) for the next writes instead of being freed.
  std::vector<std::vector<uint8_t>> spare_;
  Port* FindPort(const std::string& name, bool create);
  void Pair(Port* p, std::vector<PKEVENT>* signal);
};

}  // namespace vk::sim
