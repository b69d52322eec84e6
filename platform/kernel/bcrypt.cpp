// The random-number generator from the host's entropy source.
#include "platform/kernel/bcrypt.h"

#include <sys/random.h>

#include "platform/kernel/nt_status.h"

// Fills the buffer from getrandom and accepts only a null algorithm with the system-preferred
// flag; a null buffer needs length 0.
NTSTATUS BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG length, ULONG flags) {
  if (algorithm != nullptr || (flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 || (buffer == nullptr && length != 0))
    return STATUS_INVALID_PARAMETER;
  ULONG done = 0;
  while (done < length) {
    // May return fewer bytes than asked, hence the loop.
    const ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n <= 0) return STATUS_UNSUCCESSFUL;
    done += (ULONG)n;
  }
  return STATUS_SUCCESS;
}
