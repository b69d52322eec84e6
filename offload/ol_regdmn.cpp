// Regulatory domain of the offload device: the handle, the database lookups, the radio's regulatory slots and the
// command that tells the firmware the domain in use.
#include "offload/ol_regdmn.h"

#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_softc.h"
#include "offload/wmi_unified.h"

namespace {

// The cast works because the radio sits at the very start of ol_cvn_softc; moving that member
// would break every slot below. The result can be null, so the slots that use the handle test it
// first.
ol_regdmn* Handle(ieee80211_radio* ic) { return ((ol_cvn_softc*)ic)->ol_regdmn_handle; }

BOOLEAN IsUnitaryKey(ULONG v) { return ol_regdmn_find_domain(v) != nullptr; }

}  // namespace

// ----- Database lookups --------------------------------------------------------------------------------------------

const reg_dmn_pair* ol_regdmn_find_pair(ULONG key) {
  // A linear scan in which the first row wins. The key is compared at full width with a 16-bit
  // field, so a key above 0xFFFF finds nothing.
  for (ULONG i = 0; i < ol_regdmn_db.pair_count; i++) {
    if (ol_regdmn_db.pairs[i].reg_dmn_enum == key) return &ol_regdmn_db.pairs[i];
  }
  return nullptr;
}

const country_code_to_enum_rd* ol_regdmn_find_country(ULONG cc) {
  for (ULONG i = 0; i < ol_regdmn_db.country_count; i++) {
    if (ol_regdmn_db.countries[i].country_code == cc) return &ol_regdmn_db.countries[i];
  }
  return nullptr;
}

const reg_domain* ol_regdmn_find_domain(ULONG key) {
  for (ULONG i = 0; i < ol_regdmn_db.domain_count; i++) {
    if (ol_regdmn_db.domains[i].reg_dmn == key) return &ol_regdmn_db.domains[i];
  }
  return nullptr;
}

// The first test looks at bits 4 to 7 alone, so 0x6A counts as a world domain. REG_RD_MASK clears
// bit 14, so 0x4199 is taken as 0x199. A value with the country flag is refused before either
// test.
BOOLEAN ol_regdmn_is_world(ULONG rd) {
  return (rd & REG_COUNTRY_FLAG) == 0 &&
         ((rd & REG_WORLD_MASK) == REG_WORLD_VALUE || (rd & REG_RD_MASK) == REG_ETSI_WORLD);
}

// Compares two letters, case-sensitively, and ignores a third octet. Null and an unknown name both
// give 0, the value used elsewhere for "no country".
USHORT ol_regdmn_find_country_by_iso(const char* iso) {
  if (iso == nullptr) return 0;
  for (ULONG i = 0; i < ol_regdmn_db.country_count; i++) {
    const char* name = ol_regdmn_db.countries[i].iso_name;
    if (name[0] == iso[0] && name[1] == iso[1]) return ol_regdmn_db.countries[i].country_code;
  }
  return 0;
}

// Goes from country to pair to unitary domain and returns 255 when a link is missing. Band 0 takes
// the 5 GHz side of the pair, any other value the 2.4 GHz side. The limit comes back without the
// mode bits that the channel build ORs into ctl_5g and ctl_2g.
ULONG ol_regdmn_get_ctl(ULONG cc, ULONG band) {
  if (cc == 0) return 255;
  const country_code_to_enum_rd* country = ol_regdmn_find_country(cc);
  const reg_dmn_pair* pair = country != nullptr ? ol_regdmn_find_pair(country->reg_dmn_enum) : nullptr;
  const reg_domain* rd =
      pair != nullptr ? ol_regdmn_find_domain(band == 0 ? pair->reg_dmn_5ghz : pair->reg_dmn_2ghz) : nullptr;
  return rd != nullptr ? rd->conformance_test_limit : 255;
}

// ----- Validation and unitary lookup -------------------------------------------------------------------------------

ULONG isEepromValid(ol_regdmn* handle) {
  // The mask drops bit 14 but keeps the country flag, which picks the table: 0x8348 is looked up
  // as country 0x348 (840), while 0x3A is looked up as a pair key.
  const ULONG v = handle->current_rd & REG_RD_MASK;
  const BOOLEAN valid =
      (v & REG_COUNTRY_FLAG) ? ol_regdmn_find_country(v & 0x7FFFu) != nullptr : ol_regdmn_find_pair(v) != nullptr;
  if (!valid) OL_LOG("%s: invalid regulatory domain/country code 0x%x\n", "isEepromValid", v);
  return valid ? 1 : 0;
}

// The value is stored even when the check fails, which here is just logged;
// ol_regdmn_init_channels repeats the check and refuses to build.
VOID ol_regdmn_set_eeprom_rd(ol_regdmn* handle, USHORT value) {
  handle->current_rd = value;
  isEepromValid(handle);
}

// What is stored is rd_ext, the HT40 and channel 144 option bits, replacing the default from
// attach. The handle's country_code is not touched.
ULONG ol_regdmn_set_country_code(ol_regdmn* handle, USHORT value) {
  handle->rd_ext = value;
  return 1;
}

ULONG getWmRD(ol_regdmn* handle, ULONG rd, ULONG flag, reg_domain* out) {
  const char* fn = "getWmRD";
  const ULONG given = rd;
  if (rd == 0) {
    const ULONG v = handle->current_rd & REG_RD_MASK;
    // A zero key falls back to the stored domain, provided that is a known unitary key without the
    // country flag or a known pair. Otherwise rd stays 0 and is looked up as pair key 0.
    if (((v & REG_COUNTRY_FLAG) == 0 && IsUnitaryKey(v)) || (v != 0 && ol_regdmn_find_pair(v) != nullptr)) rd = v;
  }
  const reg_dmn_pair* pair = nullptr;
  ULONG flags = 0;
  // Keys below 0x100 name pairs. For 0x3A with flag 0x80, rd becomes that pair's reg_dmn_2ghz and
  // flags its flags_2ghz.
  if (rd < 0x100) {
    pair = ol_regdmn_find_pair(rd);
    if (pair == nullptr) {
      OL_LOG("%s: Failed to find reg domain pair %u\n", fn, rd);
      return 0;
    }
    const BOOLEAN is2g = (flag & 0x80u) != 0;
    rd = is2g ? pair->reg_dmn_2ghz : pair->reg_dmn_5ghz;
    flags = is2g ? pair->flags_2ghz : pair->flags_5ghz;
  }
  const reg_domain* row = ol_regdmn_find_domain(rd);
  if (row == nullptr) {
    OL_LOG("%s: Failed to find unitary reg domain %u\n", fn, rd);
    return 0;
  }
  *out = *row;
  if (pair == nullptr) {
    OL_LOG("%s: No set reg domain pair\n", fn);
    return 0;
  }
  // A passive-scan bit survives only if both the domain and the pair carry it. The change is made
  // in the copy, so the database row stays as it is.
  out->psc_mask &= pair->psc_mask;
  // For 2.4 GHz the mask is 0, so the flags end up zero in either branch. For 5 GHz, nonzero pair
  // flags replace the domain's own, cut to eight bits.
  const ULONG band_mask = (flag & 0x80u) ? 0u : 0xFFu;
  if ((given & 0xFF00u) != 0 || flags == 0) {
    out->flags &= band_mask;
  } else {
    out->flags = (flags & 0xFFu) & band_mask;
  }
  return 1;
}

// ----- The handle --------------------------------------------------------------------------------------------------

ULONG ol_regdmn_attach(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  ic->ic_get_country_info = ol_cvn_get_country_info;
  ic->ic_get_country_iso = ol_cvn_get_country_iso;
  ic->ic_set_country = ol_cvn_set_country;
  ic->ic_set_regdomain = ol_cvn_set_regdomain;
  ic->ic_regdmn_reset = ol_cvn_regdmn_reset;
  ic->ic_get_dfs_domain = ol_cvn_get_dfs_domain;
  ic->ic_find_country_code = ol_cvn_find_country_code;
  ic->ic_get_ctl_by_iso = ol_cvn_get_ctl_by_iso;
  auto* handle = (ol_regdmn*)yvs_amem_alloc(scn->sc_osdev->AmemInstance, sizeof(ol_regdmn), nullptr);
  if (handle == nullptr) {
    OL_LOG("allocation of ol regdmn handle failed %d \n", (int)sizeof(ol_regdmn));
    return 1;
  }
  RtlZeroMemory(handle, sizeof(*handle));
  handle->scn = scn;
  handle->osdev = scn->sc_osdev;
  handle->rd_ext = REG_EXT_DEFAULT;
  scn->ol_regdmn_handle = handle;
  return 0;
}

VOID ol_regdmn_detach(ol_regdmn* handle) {
  if (handle == nullptr) return;
  yvs_amem_free(((NIC_DEV*)handle->osdev)->AmemInstance, handle);
}

// Settles the domain and country from the settings, then builds the channel table. Returns 0, or
// the failing NTSTATUS as a ULONG.
ULONG ol_regdmn_start(ol_regdmn* handle, const ieee80211_reg_settings* s) {
  const char* fn = "ol_regdmn_start";
  OL_LOG("%s: reg-domain param: regdmn=%X, countryName=%s, wModeSelect=%X, netBand=%X, extendedChanMode=%X.\n", fn,
         s->regdmn, s->country_name, s->mode_select, s->net_band, s->ext_chan_mode);
  // Taken before the settings override the domain, so a blank card still honours the country name
  // when the settings also name a domain. On a later reset it holds whatever domain the previous
  // run left.
  const USHORT entry_rd = handle->current_rd;
  handle->country_code = 0;
  if (s->regdmn != 0) {
    handle->current_rd = s->regdmn;
    isEepromValid(handle);
  }
  if ((entry_rd == 0 || ol_regdmn_is_world(handle->current_rd)) && s->country_name[0] != 0) {
    handle->country_code = ol_regdmn_find_country_by_iso(s->country_name);
    const country_code_to_enum_rd* country = ol_regdmn_find_country(handle->country_code);
    // With keep_domain set, the country code is recorded but the domain is left alone. A name
    // without a database row changes neither the domain nor the code of 0.
    if (!s->keep_domain && country != nullptr) {
      handle->current_rd = country->reg_dmn_enum;
      OL_LOG("%s: set regdmn = 0x%x according to the country name %s. \n", fn, handle->current_rd, s->country_name);
    }
  }
  handle->ext_chan_mode = s->ext_chan_mode;
  handle->ch144_options = s->ch144_options;
  NTSTATUS status = ol_regdmn_getchannels(handle, handle->country_code, 0, handle->ext_chan_mode, s);
  if (status != STATUS_SUCCESS) {
    OL_LOG("%s[%d]: Failed to get channel information! error[%d]\n", fn, 580, status);
    return (ULONG)status;
  }
  return 0;
}

VOID ol_regdmn_get_country_info(ol_regdmn* handle, ieee80211_country_info* record) {
  const USHORT rd = handle->current_rd;
  record->cc = handle->country_code;
  record->current_rd = rd;
  record->rd_5g = handle->rd_5g;
  record->rd_2g = handle->rd_2g;
  record->world = (UCHAR)((rd & REG_COUNTRY_FLAG) == 0 &&
                          ((rd & REG_WORLD_MASK) == REG_WORLD_VALUE || (rd & REG_RD_MASK) == REG_ETSI_WORLD));
  record->iso[0] = handle->iso[0];
  record->iso[1] = handle->iso[1];
  record->iso[2] = 0;
}

// ----- The firmware command ----------------------------------------------------------------------------------------

ULONG wmi_unified_pdev_set_regdomain(wmi_handle* wmi, ol_regdmn* handle) {
  const char* fn = "wmi_unified_pdev_set_regdomain";
  // Seven 32-bit words make 28 bytes; the header word gives the length of the six after it, 24.
  wmi_buf_t buf = wmi_buf_alloc(wmi, 28);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return 0xFFFFFFFFu;
  }
  // An invalid setting zeroes the two test limits; the domain numbers are still sent. They come
  // from the last channel build, so a build has to precede this command.
  const BOOLEAN invalid = handle->scn->radio.ic_regdmn_invalid != 0;
  const ULONG ctl2 = invalid ? 0 : handle->ctl_2g, ctl5 = invalid ? 0 : handle->ctl_5g;
  OL_LOG(invalid ? "%s: Invalid setting\n" : "%s: Valid setting\n", fn);
  const ULONG words[7] = {WMITLV_SET_HDR(0x51, 24), 0, handle->rd_in_use, handle->rd_2g, handle->rd_5g, ctl2, ctl5};
  std::memcpy(buf->data, words, sizeof(words));
  OL_LOG("%s:reg_domain=0x%x, reg_domain_2G=0x%x, reg_domain_5G=0x%x, conformance_test_limit_2G=0x%x, "
         "conformance_test_limit_5G=0x%x\n",
         fn, handle->rd_in_use, handle->rd_2g, handle->rd_5g, ctl2, ctl5);
  return wmi_unified_cmd_send(wmi, buf, sizeof(words), WMI_PDEV_SET_REGDOMAIN_CMDID);
}

// ----- The radio's regulatory slots --------------------------------------------------------------------------------

VOID ol_cvn_get_country_info_of(ieee80211_radio* ic, ieee80211_country_info* record) {
  ol_regdmn* handle = Handle(ic);
  if (handle == nullptr) {
    RtlZeroMemory(record, sizeof(*record));
    return;
  }
  ol_regdmn_get_country_info(handle, record);
  // A build may have taken its country from the domain and filled iso while country_code is 0; the
  // letters are then withheld. With a code, the third octet becomes a space.
  if (record->cc == 0) {
    record->iso[0] = record->iso[1] = 0;
  } else if (record->iso[0] != 0 && record->iso[1] != 0) {
    record->iso[2] = ' ';
  }
}

LONG_PTR ol_cvn_get_country_info(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  auto* record = va_arg(ap, ieee80211_country_info*);
  va_end(ap);
  ol_cvn_get_country_info_of((ieee80211_radio*)ic, record);
  return 0;
}

LONG_PTR ol_cvn_get_country_iso(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  auto* out = va_arg(ap, CHAR*);
  va_end(ap);
  ieee80211_country_info record;
  ol_cvn_get_country_info_of((ieee80211_radio*)ic, &record);
  // Copies exactly three bytes. When the third is a space there is no terminator, so the caller
  // must not treat the result as a C string.
  std::memcpy(out, record.iso, 3);
  return 0;
}

ULONG ol_cvn_get_dfs_domain(ieee80211_radio* ic) {
  ol_regdmn* handle = Handle(ic);
  return handle != nullptr ? handle->dfs_domain : 0;
}

LONG_PTR ol_cvn_find_country_code(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const char* iso = va_arg(ap, const char*);
  va_end(ap);
  return (LONG_PTR)ol_regdmn_find_country_by_iso(iso);
}

LONG_PTR ol_cvn_get_ctl_by_iso(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const char* iso = va_arg(ap, const char*);
  ULONG band = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)ol_regdmn_get_ctl(ol_regdmn_find_country_by_iso(iso), band);
}

NTSTATUS ol_cvn_set_regdomain_of(ieee80211_radio* ic, USHORT value) {
  ol_regdmn* handle = Handle(ic);
  if (handle == nullptr) return STATUS_UNSUCCESSFUL;
  // A refused value leaves the domain in force, so that the channel table and later country changes still agree
  // with it.
  const USHORT previous = handle->current_rd;
  // The check and the build read the domain from the handle, so the new value has to be stored
  // before either runs.
  handle->current_rd = value;
  if (isEepromValid(handle) &&
      ol_regdmn_getchannels(handle, 0, 0, handle->ext_chan_mode, &ic->ic_reg_parm) == STATUS_SUCCESS) {
    return STATUS_SUCCESS;
  }
  handle->current_rd = previous;
  return STATUS_UNSUCCESSFUL;
}

LONG_PTR ol_cvn_set_regdomain(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  // A USHORT passed through "..." is promoted to int, so it is read at full width and then cut to
  // 16 bits.
  auto value = (USHORT)va_arg(ap, ULONG);
  va_end(ap);
  // Going through ULONG zero-extends the status: on a 64-bit target 0xC0000001 arrives as a
  // positive number, so callers must cut it to 32 bits before testing its sign.
  return (LONG_PTR)(ULONG)ol_cvn_set_regdomain_of((ieee80211_radio*)ic, value);
}

LONG_PTR ol_cvn_regdmn_reset(void* ic, ...) {
  auto* radio = (ieee80211_radio*)ic;
  ol_regdmn* handle = Handle(radio);
  return handle != nullptr ? (LONG_PTR)ol_regdmn_start(handle, &radio->ic_reg_parm) : 0;
}

LONG_PTR ol_cvn_set_country(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const char* iso = va_arg(ap, const char*);
  auto cc = (USHORT)va_arg(ap, ULONG);
  ULONG command = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)(ULONG)ol_cvn_set_country_of((ieee80211_radio*)ic, iso, cc, command);
}
