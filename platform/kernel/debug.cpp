// Bug checks, debugger output and the platform's printf rules for the kernel stand-in.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

namespace {

std::mutex& g_debugLock = *new std::mutex;  // never destroyed: see the dispatcher
std::deque<vk::kernel::DebugLine>& g_debug = *new std::deque<vk::kernel::DebugLine>;
size_t g_debugLimit = vk::kernel::kDefaultDebugCaptureLines;
uint64_t g_debugDropped = 0;
std::vector<vk::kernel::BugCheck>& g_bugchecks = *new std::vector<vk::kernel::BugCheck>;
bool g_echo = false;
// Disabled levels per component (as masks); components beyond the table are always enabled.
constexpr ULONG kFilterComponents = 256;
std::atomic<uint32_t> g_disabledLevels[kFilterComponents];

uint32_t LevelMask(ULONG level) { return level < 32 ? 1u << level : level; }

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back((char)cp);
  } else if (cp < 0x800) {
    out->push_back((char)(0xC0 | (cp >> 6)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back((char)(0xE0 | (cp >> 12)));
    out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  } else {
    out->push_back((char)(0xF0 | (cp >> 18)));
    out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  }
}

std::string FromUtf16(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

// Output sink that counts what would have been written, like vsnprintf.
struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  void Put(char c) {
    if (len + 1 < size) buf[len] = c;
    len++;
  }
  void Put(const char* s, size_t n) {
    if (len + 1 < size) {
      const size_t fits = std::min(n, size - 1 - len);
      std::memcpy(buf + len, s, fits);
    }
    len += n;
  }
};

// A conversion's flags, width and precision for the host's printf, in a fixed buffer that no format can overrun:
// each flag is kept once and the width and precision are rebuilt from their values, so the precision that bounds
// what is read of a string is never lost to a long run of flags or digits.
class ConversionFormat {
 public:
  void Flag(char c) {
    if (std::strchr(flags_, c) == nullptr) flags_[std::strlen(flags_)] = c;
  }
  // From an argument: a negative width is a '-' flag and its magnitude, a negative precision none at all.
  void Width(int w) {
    if (w < 0) {
      Flag('-');
      width_ = w == INT_MIN ? INT_MAX : -w;
    } else {
      width_ = w;
    }
  }
  void Precision(int p) { precision_ = p < 0 ? -1 : p; }
  // From the format's digits, held at INT_MAX (the host then reports the field as too wide).
  static int Digits(const char** p) {
    long long v = 0;
    while (**p >= '0' && **p <= '9') v = std::min<long long>(v * 10 + (*(*p)++ - '0'), INT_MAX);
    return (int)v;
  }
  int precision() const { return precision_; }
  void DropPrecision() { precision_ = -1; }
  // The conversion's text for the host's printf, ending in `tail` (length modifier and letter), terminated.
  const char* With(const char* tail) {
    int n = std::snprintf(text_, sizeof text_, "%%%s", flags_);
    if (width_ >= 0) n += std::snprintf(text_ + n, sizeof text_ - (size_t)n, "%d", width_);
    if (precision_ >= 0) n += std::snprintf(text_ + n, sizeof text_ - (size_t)n, ".%d", precision_);
    std::snprintf(text_ + n, sizeof text_ - (size_t)n, "%s", tail);
    return text_;
  }

 private:
  char flags_[6] = {};  // of "-+ #0"
  int width_ = -1;
  int precision_ = -1;
  char text_[48];  // '%', 5 flags, two numbers of 10 digits, '.', a tail of 3
};

// One conversion by the host's printf straight into the output, cut like the rest of the line but counted whole.
template <typename T>
void Emit(Out& out, const char* format, T value) {
  const bool room = out.len + 1 < out.size;
  const int n = std::snprintf(room ? out.buf + out.len : nullptr, room ? out.size - out.len : 0, format, value);
  if (n > 0) out.len += (size_t)n;
}

// UTF-16 text of at most `limit` characters (no limit when negative) that need not be terminated within it.
std::string WideText(const char16_t* w, int limit) {
  size_t n = 0;
  while ((limit < 0 || n < (size_t)limit) && w[n]) n++;
  return FromUtf16(w, n);
}

}  // namespace

int VkVsnprintf(char* Buffer, size_t Size, const char* Format, va_list ap) {
  Out out{Buffer, Size};
  const char* p = Format ? Format : "";
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      while (*p && *p != '%') p++;
      out.Put(run, (size_t)(p - run));
      continue;
    }
    const char* conversionStart = p++;
    if (*p == '%') {
      out.Put('%');
      p++;
      continue;
    }
    // The conversion's flags, width and precision, rebuilt for the host's printf in a fixed buffer: formatting a
    // line must not allocate, since every debug line of the driver goes through here.
    ConversionFormat fmt;
    while (*p && std::strchr("-+ #0", *p)) fmt.Flag(*p++);
    if (*p == '*') {
      fmt.Width(va_arg(ap, int));
      p++;
    } else if (*p >= '0' && *p <= '9') {
      fmt.Width(ConversionFormat::Digits(&p));
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        fmt.Precision(va_arg(ap, int));
        p++;
      } else {
        fmt.Precision(ConversionFormat::Digits(&p));
      }
    }
    // Length: the platform's LLP64 rules.
    enum { kInt, kChar, kShort, kLong32, kLong64, kSize } len = kInt;
    bool wide = false;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      len = kLong64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      len = kLong32;
      p += 3;
    } else if (*p == 'I') {
      len = kSize;
      p++;
    } else if (p[0] == 'h' && p[1] == 'h') {
      len = kChar;
      p += 2;
    } else if (*p == 'h') {
      len = kShort;
      p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
      len = kLong64;
      p += 2;
    } else if (*p == 'l') {
      len = kLong32;
      wide = true;  // %ls / %lc are wide
      p++;
    } else if (*p == 'w') {
      wide = true;
      p++;
    } else if (*p == 'z' || *p == 't' || *p == 'j') {
      len = kSize;
      p++;
    } else if (*p == 'L') {
      p++;
    }
    char conv = *p ? *p++ : '\0';
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        if (len == kLong64 || len == kSize) {
          v = va_arg(ap, long long);
        } else {
          v = va_arg(ap, int);
          if (len == kShort) v = (short)v;
          if (len == kChar) v = (signed char)v;
        }
        Emit(out, fmt.With("lld"), v);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v;
        if (len == kLong64 || len == kSize) {
          v = va_arg(ap, unsigned long long);
        } else {
          v = va_arg(ap, unsigned int);
          if (len == kShort) v = (unsigned short)v;
          if (len == kChar) v = (unsigned char)v;
        }
        const char ll[4] = {'l', 'l', conv, '\0'};
        Emit(out, fmt.With(ll), v);
        break;
      }
      case 'c':
      case 'C': {
        int c = va_arg(ap, int);
        std::string s;
        if (wide || conv == 'C') {
          AppendUtf8(&s, (uint32_t)(char16_t)c);
        } else {
          s.push_back((char)c);
        }
        Emit(out, fmt.With("s"), s.c_str());
        break;
      }
      case 's':
      case 'S': {
        std::string wide_text;
        const char* text;
        if (wide || conv == 'S') {
          const char16_t* w = va_arg(ap, const char16_t*);
          if (!w) {
            text = "(null)";
          } else {
            // The precision counts UTF-16 characters and bounds what is read; the converted text is already cut.
            wide_text = WideText(w, fmt.precision());
            fmt.DropPrecision();
            text = wide_text.c_str();
          }
        } else {
          const char* c = va_arg(ap, const char*);
          text = c ? c : "(null)";
        }
        Emit(out, fmt.With("s"), text);
        break;
      }
      case 'Z': {
        std::string s;
        if (wide) {
          auto* us = va_arg(ap, const UNICODE_STRING*);
          if (us && us->Buffer) {
            const size_t units = us->Length / sizeof(WCHAR);
            const int prec = fmt.precision();
            s = FromUtf16(us->Buffer, prec >= 0 && (size_t)prec < units ? (size_t)prec : units);
            fmt.DropPrecision();
          } else {
            s = "(null)";
          }
        } else {
          auto* as = va_arg(ap, const ANSI_STRING*);
          s = as && as->Buffer ? std::string(as->Buffer, as->Length) : "(null)";
        }
        Emit(out, fmt.With("s"), s.c_str());
        break;
      }
      case 'p': {
        void* v = va_arg(ap, void*);
        Emit(out, "%016llX", (unsigned long long)(uintptr_t)v);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        double v = va_arg(ap, double);
        const char fp[2] = {conv, '\0'};
        Emit(out, fmt.With(fp), v);
        break;
      }
      case 'n':
        (void)va_arg(ap, int*);  // never written: a format is not allowed to write memory
        break;
      default:
        // Unknown conversion: copy it as text.
        out.Put(conversionStart, (size_t)(p - conversionStart));
        break;
    }
  }
  if (Size > 0) Buffer[out.len < Size ? out.len : Size - 1] = '\0';
  return out.len < Size ? (int)out.len : -1;
}

int VkSnprintf(char* Buffer, size_t Size, const char* Format, ...) {
  va_list ap;
  va_start(ap, Format);
  int r = VkVsnprintf(Buffer, Size, Format, ap);
  va_end(ap);
  return r;
}

NTSTATUS RtlStringCbVPrintfA(PSTR Dest, size_t cbDest, PCSTR Format, va_list ap) {
  if (!Dest || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  return VkVsnprintf(Dest, cbDest, Format, ap) < 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, size_t cbDest, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCbVPrintfA(Dest, cbDest, Format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, size_t cchDest, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCbVPrintfA(Dest, cchDest, Format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCbCopyA(PSTR Dest, size_t cbDest, PCSTR Src) {
  if (!Dest || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t i = 0;
  for (; i + 1 < cbDest && Src[i]; i++) Dest[i] = Src[i];
  Dest[i] = '\0';
  return Src[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCatA(PSTR Dest, size_t cbDest, PCSTR Src) {
  if (!Dest || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t used = strnlen(Dest, cbDest);
  if (used == cbDest) return STATUS_INVALID_PARAMETER;
  return RtlStringCbCopyA(Dest + used, cbDest - used, Src);
}

NTSTATUS RtlStringCbLengthA(PCSTR Src, size_t cbMax, size_t* Length) {
  if (!Src || cbMax == 0 || cbMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t n = strnlen(Src, cbMax);
  if (n == cbMax) return STATUS_INVALID_PARAMETER;
  if (Length) *Length = n;
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR Src, size_t cbMax, size_t* Length) {
  if (!Src || cbMax < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  size_t maxChars = cbMax / sizeof(WCHAR), n = 0;
  while (n < maxChars && Src[n]) n++;
  if (n == maxChars) return STATUS_INVALID_PARAMETER;
  if (Length) *Length = n * sizeof(WCHAR);
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyW(PWSTR Dest, size_t cbDest, PCWSTR Src) {
  size_t cap = cbDest / sizeof(WCHAR);
  if (!Dest || cap == 0) return STATUS_INVALID_PARAMETER;
  size_t i = 0;
  for (; i + 1 < cap && Src[i]; i++) Dest[i] = Src[i];
  Dest[i] = 0;
  return Src[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS DbgSetDebugFilterState(ULONG ComponentId, ULONG Level, BOOLEAN State) {
  if (ComponentId >= kFilterComponents) return STATUS_INVALID_PARAMETER;
  if (State) g_disabledLevels[ComponentId].fetch_and(~LevelMask(Level));
  else g_disabledLevels[ComponentId].fetch_or(LevelMask(Level));
  return STATUS_SUCCESS;
}

NTSTATUS DbgQueryDebugFilterState(ULONG ComponentId, ULONG Level) {
  if (ComponentId >= kFilterComponents) return TRUE;
  return (g_disabledLevels[ComponentId].load(std::memory_order_relaxed) & LevelMask(Level)) ? FALSE : TRUE;
}

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ap) {
  if (!DbgQueryDebugFilterState(ComponentId, Level)) return 0;
  char line[1024];
  VkVsnprintf(line, sizeof line, Format, ap);
  std::lock_guard<std::mutex> lk(g_debugLock);
  if (g_debug.size() >= g_debugLimit) {
    g_debug.pop_front();
    g_debugDropped++;
  }
  g_debug.push_back({ComponentId, Level, line});
  if (g_echo) std::fputs(line, stderr);
  return 0;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  vDbgPrintEx(ComponentId, Level, Format, ap);
  va_end(ap);
  return 0;
}

ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  vDbgPrintEx(101 /* default component */, DPFLTR_ERROR_LEVEL, Format, ap);
  va_end(ap);
  return 0;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
  vk::kernel::BugCheck b{BugCheckCode, P1, P2, P3, P4};
  {
    std::lock_guard<std::mutex> lk(g_debugLock);
    g_bugchecks.push_back(b);
    if (g_echo) {
      std::fprintf(stderr, "*** STOP: 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n", BugCheckCode, (unsigned long long)P1,
                   (unsigned long long)P2, (unsigned long long)P3, (unsigned long long)P4);
    }
  }
  throw vk::kernel::KeBugCheckException(b);
}

VOID KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

VOID RtlFailFast(ULONG Code) { KeBugCheckEx(KERNEL_SECURITY_CHECK_FAILURE, Code, 0, 0, 0); }

VOID RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message) {
  DbgPrintEx(0, DPFLTR_ERROR_LEVEL, "*** Assertion failed: %s%s\n***   Source File: %s, line %lu\n",
             Message ? Message : "", (const char*)FailedAssertion, (const char*)FileName, LineNumber);
  KeBugCheckEx(0xC0000420 /* assertion failure */, (ULONG_PTR)FailedAssertion, (ULONG_PTR)FileName, LineNumber, 0);
}

namespace vk::kernel {

KeBugCheckException::KeBugCheckException(const BugCheck& b)
    : std::runtime_error("bug check"), bugcheck(b) {}

std::vector<BugCheck> BugChecks() {
  std::lock_guard<std::mutex> lk(g_debugLock);
  return g_bugchecks;
}

void ClearBugChecks() {
  std::lock_guard<std::mutex> lk(g_debugLock);
  g_bugchecks.clear();
}

std::vector<DebugLine> DebugOutput() {
  std::lock_guard<std::mutex> lk(g_debugLock);
  return std::vector<DebugLine>(g_debug.begin(), g_debug.end());
}

uint64_t DebugLinesDropped() {
  std::lock_guard<std::mutex> lk(g_debugLock);
  return g_debugDropped;
}

void ClearDebugOutput() {
  std::lock_guard<std::mutex> lk(g_debugLock);
  g_debug.clear();
  g_debugDropped = 0;
}

void SetDebugCaptureLimit(size_t lines) {
  std::lock_guard<std::mutex> lk(g_debugLock);
  g_debugLimit = lines == 0 ? 1 : lines;
  while (g_debug.size() > g_debugLimit) {
    g_debug.pop_front();
    g_debugDropped++;
  }
}

void SetDebugEcho(bool on) {
  // Threads of a world that is winding down may still be printing: the flag is read under the same lock.
  std::lock_guard<std::mutex> lk(g_debugLock);
  g_echo = on;
}

bool DebugOutputContains(const std::string& fragment) {
  std::lock_guard<std::mutex> lk(g_debugLock);
  for (auto& l : g_debug) {
    if (l.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

namespace detail {
void ResetDebug() {
  std::lock_guard<std::mutex> lk(g_debugLock);
  g_debug.clear();
  g_debugDropped = 0;
  g_debugLimit = kDefaultDebugCaptureLines;
  g_bugchecks.clear();
  for (auto& levels : g_disabledLevels) levels.store(0);
}
}  // namespace detail

}  // namespace vk::kernel
