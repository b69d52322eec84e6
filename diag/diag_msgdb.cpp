// The firmware's diagnostic messages: the message database parsed from "Data.msc" (an open-addressed table with
// double hashing), the formatter of database messages, and the diagnostic event.
#include <cstdarg>
#include <cstring>

#include "core/byte_order.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "diag/dbglog.h"

#define DIAG_ERR(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)
#define DIAG_LINE(...) MpLogPrint(1, nullptr, nullptr, __VA_ARGS__)

// diag_load_dbfile points this at its caller's text while the table is built and clears it
// afterwards. The parser copies what it keeps, so the buffer stays the caller's.
PUCHAR g_dbfile_buffer = nullptr;
ULONG g_dbfile_L = 0;

namespace {

constexpr ULONG kDbTag = VK_TAG('C', 'v', 'n', 'W');

// Held while the table is built and while a message is looked up and formatted, because a found
// entry is a pointer into the table.
KSPIN_LOCK g_diag_lock = 0;
diag_db_header* g_db_header = nullptr;
diag_entry* g_db_entries = nullptr;
// Zero means that no version has been learned yet; diag_parse_event stores one only while this is
// zero.
volatile LONG g_fw_db_version = 0;
BOOLEAN g_dbfile_attempted = FALSE;  // the file was read since the database was last freed

using namespace byte_order;

PVOID Alloc(ULONG size) { return MpAllocateMemory(nullptr, size, kDbTag, 16, "diag_msgdb", __LINE__, 0); }

BOOLEAN IsPrime(ULONG n) {
  if (n < 2) return FALSE;
  for (ULONG d = 2; d * d <= n; d++) {
    if (n % d == 0) return FALSE;
  }
  return TRUE;
}

// One line of the text: [start, start + length) without its line feed; `next` is where the following line starts.
struct Line {
  const char* start;
  ULONG length;
  ULONG next;
};

// Splits at line feeds; a line with no line feed among its first DIAG_MAX_LINE characters is cut there, except
// that a remainder of at most DIAG_MAX_LINE + 1 characters without one is a line of its own.
BOOLEAN NextLine(const char* text, ULONG length, ULONG pos, Line* line) {
  // Text that ends in a line feed gives no extra empty line: "a\n" is one line, and the next call
  // starts at position 2 and returns FALSE.
  if (pos >= length) return FALSE;
  ULONG left = length - pos;
  const char* s = text + pos;
  const void* lf = std::memchr(s, '\n', left < DIAG_MAX_LINE ? left : DIAG_MAX_LINE);
  if (lf != nullptr) {
    ULONG n = (ULONG)((const char*)lf - s);
    *line = {s, n, pos + n + 1};
  } else if (left <= DIAG_MAX_LINE + 1) {
    *line = {s, left, length};
  } else {
    *line = {s, DIAG_MAX_LINE, pos + DIAG_MAX_LINE};
  }
  return TRUE;
}

// The source needs no terminator, and a length of zero gives an empty string. The caller owns the
// copy and releases it with MpFreeMemory.
PCHAR mystrdup(const char* s, ULONG n) {
  auto* copy = (PCHAR)Alloc(n + 1);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

// "3i" stands for "iii"; any other character for itself; at most DIAG_MAX_DESCRIPTOR characters.
PCHAR ExpandDescriptor(const char* compressed) {
  char out[DIAG_MAX_DESCRIPTOR + 1];
  ULONG used = 0;
  for (const char* p = compressed; *p != '\0' && used < DIAG_MAX_DESCRIPTOR; p++) {
    // A count is a single digit, so "2ib3h" becomes "iibhhh". A digit in the last position has
    // nothing to repeat and is copied as it stands.
    if (*p >= '0' && *p <= '9' && p[1] != '\0') {
      ULONG count = (ULONG)(*p - '0');
      p++;
      for (ULONG k = 0; k < count && used < DIAG_MAX_DESCRIPTOR; k++) out[used++] = *p;
    } else {
      out[used++] = *p;
    }
  }
  return mystrdup(out, used);
}

// A decimal number with leading spaces and an optional sign, as the file writes ids.
ULONG ParseId(const char* s, ULONG n) {
  ULONG i = 0;
  while (i < n && s[i] == ' ') i++;
  BOOLEAN negative = FALSE;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  ULONG v = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') v = v * 10 + (ULONG)(s[i++] - '0');
  // Negation wraps in 32 bits, so "-5" becomes 4294967291. Parsing stops at the first character
  // that is not a digit, and text without digits gives 0.
  return negative ? (ULONG)(0u - v) : v;
}

ULONG get_numberofentries(const char* text, ULONG length) {
  ULONG lines = 0;
  Line l;
  // Uses the same splitter as parse_dbfile, so the count is an upper limit on the entries; it
  // includes the version line and lines that will be skipped.
  for (ULONG pos = 0; NextLine(text, length, pos, &l); pos = l.next) lines++;
  DIAG_LINE("get_numberofentries:  g_dbfile_L %d\n", length);
  DIAG_LINE("get_numberofentries: Number of entries is %d\n", lines);
  return lines;
}

// Room for every entry line with free slots left, so that a file the table was sized for always fits.
ULONG TableSize(ULONG lines) {
  // Ten lines want 21 slots and get 23, the next prime. A prime size has no common factor with any
  // step below it, so a probe sequence reaches every slot.
  ULONG wanted = 2 * lines + 1;
  ULONG m = wanted < 3 ? 3 : wanted;
  while (!IsPrime(m)) m++;
  return m;
}

BOOLEAN diag_create_db(ULONG size) {
  // An existing table is kept and the requested size ignored.
  if (g_db_header != nullptr) return TRUE;
  auto* header = (diag_db_header*)Alloc(sizeof(diag_db_header));
  auto* entries = (diag_entry*)Alloc(size * (ULONG)sizeof(diag_entry));
  if (header == nullptr || entries == nullptr) {
    // One allocation may have succeeded without the other, so both pointers are released.
    MpFreeMemory(header);
    MpFreeMemory(entries);
    return FALSE;
  }
  // Zeroed slots have in_use clear, which is what insertion and lookup take as free.
  std::memset(entries, 0, size * sizeof(diag_entry));
  header->version = 0;
  header->size = size;
  header->entries = 0;
  header->m2 = (size + 1) / 2;
  // The globals are set only once both blocks are ready, since a non-null header counts as a
  // loaded database.
  g_db_header = header;
  g_db_entries = entries;
  return TRUE;
}

// The result lies between 1 and m2, never 0, so a probe always moves on. With size 23 and m2 12,
// id 30 starts at slot 7 and steps by 6: 7, 13, 19, 2.
ULONG Step(ULONG id) { return g_db_header->m2 - (id % g_db_header->m2); }

// On TRUE the table owns both strings; on FALSE they remain the caller's to free. Duplicate ids
// are not rejected: the later one lands further along the probe sequence, and lookup returns the
// earlier.
BOOLEAN diag_insert_db(ULONG id, PCHAR format, PCHAR descriptor) {
  diag_db_header* h = g_db_header;
  // This test guarantees a free slot, without which the probe loop below would never end.
  if (h->entries == h->size) {
    DIAG_ERR("diag_insert_db: db is full\n");
    return FALSE;
  }
  ULONG slot = id % h->size;
  while (g_db_entries[slot].in_use) slot = (slot + Step(id)) % h->size;
  g_db_entries[slot] = {id, 1, format, descriptor, nullptr, 0};
  h->entries++;
  return TRUE;
}

// Returns 0 when the first line has no version or an insertion fails, otherwise 1 for the version
// line plus the number of entries inserted. Entries inserted before a failure stay in the table.
ULONG parse_dbfile(const char* text, ULONG length) {
  Line l;
  if (!NextLine(text, length, 0, &l)) return 0;
  const char* tag = "VERSION:";
  const char* found = nullptr;
  // The tag may stand anywhere in the first line; the bound keeps the eight-byte comparison inside
  // it.
  for (ULONG i = 0; i + 8 <= l.length; i++) {
    if (std::memcmp(l.start + i, tag, 8) == 0) {
      found = l.start + i + 8;
      break;
    }
  }
  if (found == nullptr) return 0;
  g_db_header->version = ParseId(found, (ULONG)(l.start + l.length - found));
  ULONG taken = 1;
  for (ULONG pos = l.next; NextLine(text, length, pos, &l); pos = l.next) {
    ULONG n = l.length;
    // Drops the carriage return of a CR LF line ending, so that it does not end up in the text.
    if (n > 0 && l.start[n - 1] == '\r') n--;
    const char* comma = (const char*)std::memchr(l.start, ',', n);
    if (comma == nullptr) continue;
    ULONG id = ParseId(l.start, (ULONG)(comma - l.start));
    const char* rest = comma + 1;
    ULONG rest_len = (ULONG)(l.start + n - rest);
    // Two commas mean "id,descriptor,format" and one means "id,text". Only the first two commas
    // split, so "1042,2ih,peer %d, tid %d, seq %d" gives descriptor "iih" and keeps the later
    // commas in the format. A text without a descriptor must therefore contain no comma.
    const char* second = (const char*)std::memchr(rest, ',', rest_len);
    PCHAR format = nullptr;
    PCHAR descriptor = nullptr;
    if (second != nullptr) {
      PCHAR compressed = mystrdup(rest, (ULONG)(second - rest));
      if (compressed != nullptr) {
        descriptor = ExpandDescriptor(compressed);
        MpFreeMemory(compressed);
      }
      const char* f = second + 1;
      const void* cr = std::memchr(f, '\r', (size_t)(l.start + n - f));
      format = mystrdup(f, (ULONG)((cr != nullptr ? (const char*)cr : l.start + n) - f));
      // An entry needs both strings, so if either allocation failed the line is skipped and the
      // other string released.
      if (descriptor == nullptr || format == nullptr) {
        MpFreeMemory(descriptor);
        MpFreeMemory(format);
        continue;
      }
    } else {
      // The line feed is tested too, because a final line of DIAG_MAX_LINE + 1 characters can
      // still end in one: NextLine searches only the first DIAG_MAX_LINE.
      const char* end = rest;
      while (end < l.start + n && *end != '\r' && *end != '\n') end++;
      format = mystrdup(rest, (ULONG)(end - rest));
      if (format == nullptr) continue;
    }
    if (!diag_insert_db(id, format, descriptor)) {
      DIAG_ERR("parse_dbfile: diag_insert_db failed\n");
      MpFreeMemory(format);
      MpFreeMemory(descriptor);
      return 0;
    }
    taken++;
  }
  return taken;
}

// ----- Formatting -------------------------------------------------------------------------------------------------

// Stores characters while room remains and always leaves the text terminated; counts every character produced.
struct Sink {
  char* out;
  ULONG size;
  ULONG used = 0;
  ULONG produced = 0;
  void Put(char c) {
    // One position is held back for the terminator, so a buffer of size 8 keeps at most seven
    // characters.
    if (size > 0 && used + 1 < size) out[used++] = c;
    produced++;
  }
  void Pad(char c, ULONG n) {
    // Padding stops once the buffer is full, which bounds the loop; the padding left out is not
    // added to `produced`.
    for (ULONG i = 0; i < n && used + 1 < size; i++) Put(c);
  }
  void Done() {
    if (size > 0) out[used] = '\0';
  }
};

ULONG DescriptorSize(char d) {
  switch (d) {
    case 'b': return 1;
    case 'h': return 2;
    case 'i':
    case 'I': return 4;
    case 'q': return 8;
    // An unknown or missing descriptor character takes no argument bytes, and the conversion then
    // prints the value 0.
    default: return 0;
  }
}

}  // namespace

// The format decides how a value looks and the descriptor how many bytes it occupies, one
// descriptor character for each conversion that takes an argument. For "%d" with "h", the bytes 34
// 12 give 0x1234 and print as 4660. The result can exceed the stored length when text was cut.
int diag_format(char* out, ULONG out_size, PCSTR format, PCSTR descriptor, const UCHAR* args, ULONG args_len) {
  Sink sink{out, out_size};
  ULONG desc_pos = 0, arg_pos = 0;
  const ULONG desc_len = descriptor != nullptr ? (ULONG)strnlen(descriptor, DIAG_MAX_DESCRIPTOR + 1) : 0;
  for (const char* p = format; p != nullptr && *p != '\0'; p++) {
    if (*p != '%') {
      sink.Put(*p);
      continue;
    }
    const char* start = p;
    p++;
    BOOLEAN left = FALSE, zero = FALSE;
    for (;; p++) {
      if (*p == '-') {
        left = TRUE;
      } else if (*p == '0') {
        zero = TRUE;
      } else {
        break;
      }
    }
    ULONG width = 0;
    BOOLEAN has_width = FALSE;
    while (*p >= '0' && *p <= '9') {
      // Wider than the text buffer changes nothing that is kept.
      if (width < DIAG_TEXT_SIZE) width = width * 10 + (ULONG)(*p - '0');
      has_width = TRUE;
      p++;
    }
    // The last digit accepted above can still carry the width past the limit, hence this second
    // clamp.
    if (width > DIAG_TEXT_SIZE) width = DIAG_TEXT_SIZE;
    if (*p == '.') {
      // A precision only switches on zero padding; its digits are read past. "%5.2d" with the
      // value 7 prints 00007.
      zero = TRUE;
      p++;
      while (*p >= '0' && *p <= '9') p++;
    }
    BOOLEAN ll = FALSE;
    // A single "l" changes nothing; only "ll" keeps all 64 bits for the conversions that are
    // masked below.
    if (*p == 'l') {
      p++;
      if (*p == 'l') {
        ll = TRUE;
        p++;
      }
    }
    char conv = *p;
    if (conv == '\0') {
      // A lone "%" at the end: written as it stands.
      for (const char* q = start; *q != '\0'; q++) sink.Put(*q);
      break;
    }
    if (conv == '%') {
      sink.Put('%');
      continue;
    }
    // A string conversion uses neither a descriptor character nor argument bytes, so the
    // descriptor must hold no character for it.
    if (conv == 's' || conv == 'S') {
      for (const char* q = "<null>"; *q; q++) sink.Put(*q);
      continue;
    }
    const char* kConsuming = "dDuUxXpbBcC";
    // strchr would also match a terminator, which the test for '\0' above has already excluded. An
    // unknown conversion is written back without its flags and width.
    if (std::strchr(kConsuming, conv) == nullptr) {
      sink.Put('%');
      sink.Put(conv);
      continue;
    }
    // The next descriptor character says how many argument bytes the value takes.
    char d = desc_pos < desc_len ? descriptor[desc_pos] : '\0';
    if (desc_pos < desc_len) desc_pos++;
    ULONG bytes = DescriptorSize(d);
    ULONGLONG value = 0;
    if (bytes != 0) {
      // When the arguments run out, formatting ends here and the text produced so far is kept. The
      // first test keeps the unsigned subtraction from wrapping.
      if (arg_pos > args_len || args_len - arg_pos < bytes) break;
      for (ULONG k = 0; k < bytes; k++) value |= (ULONGLONG)args[arg_pos + k] << (8 * k);
      arg_pos += bytes;
    }
    if (!ll && conv != 'd' && conv != 'D') value &= 0xFFFFFFFFull;
    // Digits are collected lowest first and written out backwards; 64 bits need at most 20 decimal
    // digits.
    char digits[72];
    ULONG nd = 0;
    BOOLEAN negative = FALSE;
    switch (conv) {
      case 'd':
      case 'D': {
        ULONGLONG mag = value;
        if (bytes == 8 && (LONGLONG)value < 0) {
          negative = TRUE;
          // Subtracting in unsigned arithmetic gives the right magnitude even for the most
          // negative 64-bit value, which a signed negation could not represent.
          mag = 0 - value;
        }
        do {
          digits[nd++] = (char)('0' + mag % 10);
          mag /= 10;
        } while (mag != 0);
        break;
      }
      case 'u':
      case 'U':
        do {
          digits[nd++] = (char)('0' + value % 10);
          value /= 10;
        } while (value != 0);
        break;
      case 'x':
      case 'X':
      case 'p': {
        const char* hex = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
          digits[nd++] = hex[value & 15];
          value >>= 4;
        } while (value != 0);
        // Pointers have at least eight digits and ignore width and flags: 0x1F00 prints as
        // 0x00001f00.
        if (conv == 'p') {
          while (nd < 8) digits[nd++] = '0';
          sink.Put('0');
          sink.Put('x');
          for (ULONG k = nd; k > 0; k--) sink.Put(digits[k - 1]);
          continue;
        }
        break;
      }
      case 'b':
      case 'B': {
        // Here the width is the number of bits shown, lowest bit first, with a dot for a clear
        // bit: "%8b" of 5 prints "1.1.....".
        ULONG bits = has_width ? width : (ll ? 64 : 32);
        if (bits > 64) bits = 64;
        for (ULONG k = 0; k < bits; k++) sink.Put((value >> k) & 1 ? '1' : '.');
        continue;
      }
      default:  // 'c', 'C'
        digits[nd++] = (char)(value & 0xFF);
        break;
    }
    ULONG len = nd + (negative ? 1 : 0);
    ULONG pad = width > len ? width - len : 0;
    if (left) {
      if (negative) sink.Put('-');
      for (ULONG k = nd; k > 0; k--) sink.Put(digits[k - 1]);
      sink.Pad(' ', pad);
    } else if (zero) {
      // The sign goes before the zeros, so -42 under "%06d" prints -00042; with space padding
      // below it follows the spaces.
      if (negative) sink.Put('-');
      sink.Pad('0', pad);
      for (ULONG k = nd; k > 0; k--) sink.Put(digits[k - 1]);
    } else {
      sink.Pad(' ', pad);
      if (negative) sink.Put('-');
      for (ULONG k = nd; k > 0; k--) sink.Put(digits[k - 1]);
    }
  }
  sink.Done();
  return (int)sink.produced;
}

// ----- Database ---------------------------------------------------------------------------------------------------

VOID diag_lock_acquire(PKIRQL irql) { KeAcquireSpinLock(&g_diag_lock, irql); }
VOID diag_lock_release(KIRQL irql) { KeReleaseSpinLock(&g_diag_lock, irql); }
const diag_db_header* diag_db() { return g_db_header; }
BOOLEAN diag_db_loaded() { return g_db_header != nullptr; }
ULONG diag_fw_db_version() { return (ULONG)ReadAcquire(&g_fw_db_version); }
// Back at zero, the next version message is accepted again.
VOID diag_reset_fw_db_version() { InterlockedExchange(&g_fw_db_version, 0); }

BOOLEAN diag_initialize(PVOID, BOOLEAN) {
  if (g_dbfile_buffer == nullptr || g_dbfile_L == 0) return FALSE;
  const char* text = (const char*)g_dbfile_buffer;
  ULONG lines = get_numberofentries(text, g_dbfile_L);
  if (!diag_create_db(TableSize(lines))) return FALSE;
  ULONG ret = parse_dbfile(text, g_dbfile_L);
  DIAG_LINE("diag_initialize: ret = parse_dbfile() %d\n", ret);
  // The version line alone counts as 1, so success takes at least one entry. A FALSE result does
  // not remove the table; ol_cvn_free_dbfile does that.
  return ret > 1;
}

BOOLEAN diag_load_dbfile(PVOID context, const UCHAR* text, ULONG length) {
  g_dbfile_buffer = (PUCHAR)text;
  g_dbfile_L = length;
  KIRQL irql;
  // The whole build runs under the spin lock, at raised IRQL, so the text must be in memory that
  // cannot page fault.
  diag_lock_acquire(&irql);
  BOOLEAN built = diag_initialize(context, TRUE);
  diag_lock_release(irql);
  g_dbfile_buffer = nullptr;
  g_dbfile_L = 0;
  return built;
}

// The attempted flag keeps a file that gave no table from being requested again until
// ol_cvn_free_dbfile clears it.
BOOLEAN diag_dbfile_wanted() { return !g_dbfile_attempted && g_dbfile_buffer == nullptr && g_dbfile_L == 0 && g_db_header == nullptr; }
VOID diag_dbfile_attempted() { g_dbfile_attempted = TRUE; }

VOID ol_cvn_free_dbfile() {
  g_dbfile_attempted = FALSE;
  if (g_db_header == nullptr) return;
  for (ULONG i = 0; i < g_db_header->size; i++) {
    if (!g_db_entries[i].in_use) continue;
    MpFreeMemory(g_db_entries[i].format);
    MpFreeMemory(g_db_entries[i].descriptor);
  }
  // The slot array goes only after the loop has freed the strings it points to, and the header
  // last, as the loop reads its size.
  MpFreeMemory(g_db_entries);
  MpFreeMemory(g_db_header);
  g_db_entries = nullptr;
  g_db_header = nullptr;
}

// The result points into the table, so the caller must hold the lock for as long as it uses the
// entry.
diag_entry* diag_find_by_id(ULONG id) {
  diag_db_header* h = g_db_header;
  if (h == nullptr || h->size == 0 || h->m2 == 0) {
    DIAG_ERR("process_diagfw_msg:**ERROR** Diag not Initialized or freed!\n");
    return nullptr;
  }
  if (h->entries == 0) return nullptr;
  ULONG slot = id % h->size;
  for (ULONG probes = 0; probes <= h->size; probes++) {
    diag_entry& e = g_db_entries[slot];
    // Lookup follows the same slots as insertion, and entries are not removed singly, so a free
    // slot proves that the id is absent. The probe limit covers a full table.
    if (!e.in_use) return nullptr;
    if (e.id == id) return &e;
    slot = (slot + Step(id)) % h->size;
  }
  return nullptr;
}

// ----- Diagnostic messages ------------------------------------------------------------------------------------------

namespace {

// Split as LogUnknown does it, 0x85F4 >> 9 is 66, and 66 & 63 gives module 2. The low nine bits
// are 500 in each id listed here.
BOOLEAN IsStateMachineId(ULONG id) {
  switch (id) {
    case 0x85F4: case 0x93F4: case 0xA7F4: case 0xB7F4: case 0xC7F4: case 0xDDF4: case 0xDFF4: return TRUE;
    default: return FALSE;
  }
}

VOID LogUnknown(ULONG ts, ULONG id, const UCHAR* payload, ULONG plen) {
  DIAG_LINE("FWLOG: [%u] unknow FW-log id = %d moduleid= %d payload=0x%p payloadlen = %d\n", ts, id, (id >> 9) & 63,
            payload, plen);
  DIAG_LINE("Payload:\n");
  char line[128];
  ULONG used = 0;
  ULONG words = plen / 4;
  for (ULONG i = 0; i < words; i++) {
    used += (ULONG)VkSnprintf(line + used, sizeof(line) - used, "0x%08x ", Le32(payload + 4 * i));
    // Each word takes 11 characters, so ten make 110 and fit in the 128-byte line; the last word
    // flushes a shorter row.
    if ((i + 1) % 10 == 0 || i + 1 == words) {
      DIAG_LINE("%s\n", line);
      used = 0;
    }
  }
  ULONG rest = plen % 4;
  if (rest != 0) {
    ULONG v = 0;
    // One to three leftover bytes are joined lowest first: AA BB gives 0x0000bbaa.
    for (ULONG k = 0; k < rest; k++) v |= (ULONG)payload[4 * words + k] << (8 * k);
    DIAG_LINE("Payload error: value 0x%08x\n", v);
  }
  DIAG_LINE("\n");
}

}  // namespace

VOID process_diagfw_msg(const UCHAR* data, ULONG length, ULONG fw_version) {
  if (g_db_header == nullptr) {
    DIAG_ERR("process_diagfw_msg:**ERROR** Diag not Initialized\n");
    return;
  }
  // A database of another version could give an id a different text, so on a mismatch the whole
  // buffer is dropped.
  if (g_db_header->version != fw_version) {
    DIAG_ERR("process_diagfw_msg:**ERROR** Data.msc Version %d doesn't match with Firmware version %d\n",
             g_db_header->version, fw_version);
    return;
  }
  ULONG pos = 0;
  while (pos <= length && length - pos >= 8) {
    ULONG w0 = Le32(data + pos), w1 = Le32(data + pos + 4);
    ULONG type = w0 >> 24, ts = w0 & 0xFFFFFF, id = w1 >> 16, vap = (w1 >> 11) & 0x1F;
    // Type 3 keeps the vap in bits 11 to 15 of the second word, so its length has only the low
    // eight bits. The words 0x03000064 and 0x85F40810 give type 3, time 100, id 0x85F4, vap 1 and
    // 16 payload bytes.
    ULONG plen = type == 3 ? (w1 & 0xFF) : (w1 & 0xFFFF);
    // A payload that would run past the buffer ends the walk; the loop condition has already
    // ensured that this subtraction cannot wrap.
    if (plen > length - pos - 8) return;
    const UCHAR* payload = data + pos + 8;
    if (type == 1) {
      DIAG_LINE("process_diagfw_msg: DIAG_TYPE_FW_EVENT: id = %d payloadlen = %d \n", id, plen);
    } else if (type == 2) {
      DIAG_LINE("process_diagfw_msg: DIAG_TYPE_FW_LOG: id = %d payloadlen = %d \n", id, plen);
    } else if (type == 3) {
      // The zero fill terminates the text copied without formatting below, which is at most one
      // byte shorter than the buffer.
      char text[DIAG_TEXT_SIZE] = {};
      UCHAR argbytes[DIAG_TEXT_SIZE];
      KIRQL irql;
      diag_lock_acquire(&irql);
      diag_entry* e = diag_find_by_id(id);
      BOOLEAN found = e != nullptr;
      if (found) {
        if (plen > 0 && e->descriptor != nullptr) {
          ULONG n = plen < sizeof(argbytes) ? plen : (ULONG)sizeof(argbytes);
          std::memcpy(argbytes, payload, n);
          e->args = argbytes;
          e->args_len = n;
          diag_format(text, sizeof(text), e->format, e->descriptor, e->args, e->args_len);
          // The arguments are in this function's stack buffer, so the entry must drop the pointer
          // before the lock is released.
          e->args = nullptr;
          e->args_len = 0;
        } else {
          size_t n = strnlen(e->format, sizeof(text) - 1);
          std::memcpy(text, e->format, n);
        }
      }
      // From here on only the local copy in `text` is used, so the cache and the log are called
      // without the lock.
      diag_lock_release(irql);
      if (found) {
        ol_cvn_softc* owner = dbglog_cache_owner();
        if (owner != nullptr) fwlog_cache_append_line(owner, ts, text);
        DIAG_LINE("FWLOG: [%u] buf = %s \n", ts, text);
      } else if (IsStateMachineId(id)) {
        ULONG args[4] = {};
        // Packs up to 16 payload bytes into four little-endian words; missing bytes stay zero, so
        // 01 00 00 00 02 00 gives 1, 2, 0, 0.
        for (ULONG k = 0; k < 16 && k < plen; k++) args[k / 4] |= (ULONG)payload[k] << (8 * (k % 4));
        if (!dbglog_call_module_print((USHORT)id, args, vap, ts)) DIAG_LINE(":diag_msg_handler failed\n");
      } else {
        LogUnknown(ts, id, payload, plen);
      }
    } else {
      // A type outside 1 to 3 ends the walk, and messages after it in the same buffer are not
      // read.
      return;
    }
    pos += 8 + plen;
  }
}

int diag_parse_event(ol_cvn_softc* scn, const UCHAR* data, ULONG length) {
  if (scn == nullptr || data == nullptr || length < 4) {
    DIAG_ERR("diag_fw_handler:Get NULL point message from FW\n");
    return -1;
  }
  // The first four bytes of the event are not part of the messages and are skipped.
  const UCHAR* msgs = data + 4;
  ULONG len = length - 4;
  // The first message of type 0 and id 0 carries the firmware's database version (its first payload word).
  if (diag_fw_db_version() == 0 && len >= 12) {
    ULONG w0 = Le32(msgs), w1 = Le32(msgs + 4);
    ULONG plen = w1 & 0xFFFF;
    if ((w0 >> 24) == 0 && (w1 >> 16) == 0 && plen >= 4 && plen <= len - 8) {
      InterlockedExchange(&g_fw_db_version, (LONG)Le32(msgs + 8));
    }
  }
  // Raw mode only adds this log line; the messages are still processed below.
  if (dbglog_get_process_type() == DBGLOG_PROCESS_PRINT_RAW) {
    DIAG_LINE("diag_fw_handler:dbglog_process_type == DBGLOG_PROCESS_PRINT_RAW\n");
  }
  // The claim precedes the walk, since process_diagfw_msg asks for the cache owner before
  // appending lines, and the signal follows once they are in.
  dbglog_claim_cache(scn);
  process_diagfw_msg(msgs, len, diag_fw_db_version());
  dbglog_signal_cache(scn);
  return 0;
}

// Takes the event from the first parameter and passes its count on as the length in bytes; a null
// scn is caught by diag_parse_event.
int diag_fw_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr || params[0].data == nullptr) {
    DIAG_ERR("diag_fw_handler:Get NULL point message from FW\n");
    return -1;
  }
  return diag_parse_event(scn, (const UCHAR*)params[0].data, params[0].count);
}
