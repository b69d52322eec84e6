// The descriptor tables of the registry values: eight groups in MpStaticConfiguration, and the nine test values.
#include "core/config.h"

// Builds a counted string from a literal at compile time. sizeof counts bytes, so the argument
// must be a literal and not a pointer: u"nss" takes 8 bytes, which gives Length 6 and
// MaximumLength 8. The cast only drops const, so the name must not be written through.
#define MP_REG_NAME(text) \
  { (USHORT)(sizeof(text) - sizeof(WCHAR)), (USHORT)sizeof(text), const_cast<PWSTR>(text) }

// One descriptor per row; MP_REG_GROUP_STRUCT names the group's part of the record while a table is built.
#define MP_REG_ENTRY(field, name, type, width, def, min, max, text, conv)                                    \
  {MP_REG_NAME(name), type, (ULONG)offsetof(MP_REG_GROUP_STRUCT, field), width, def, min, max, text, conv},

// Every row's width is the width of its field.
#define MP_REG_CHECK(field, name, type, width, def, min, max, text, conv) \
  static_assert(sizeof(MP_REG_GROUP_STRUCT::field) == (width), "field width of " #field);

// Both row macros are the same here, so a row that adds no field to the record still gets a
// descriptor; the field it names must then come from another row of that group.
#define MP_REG_TABLE(n)                                                                        \
  MP_REG_GROUP##n##_ROWS(MP_REG_CHECK, MP_REG_CHECK)                                           \
  static const MpRegEntry MpRegGroup##n##Table[] = {MP_REG_GROUP##n##_ROWS(MP_REG_ENTRY, MP_REG_ENTRY)};

// The tables read this name when they are expanded, so it must be redefined before each one. A
// stale struct would give offsets into the wrong group.
#define MP_REG_GROUP_STRUCT MpConfigGroup0
MP_REG_TABLE(0)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup1
MP_REG_TABLE(1)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup2
MP_REG_TABLE(2)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup3
MP_REG_TABLE(3)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup4
MP_REG_TABLE(4)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup5
MP_REG_TABLE(5)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup6
MP_REG_TABLE(6)
#undef MP_REG_GROUP_STRUCT
#define MP_REG_GROUP_STRUCT MpConfigGroup7
MP_REG_TABLE(7)
#undef MP_REG_GROUP_STRUCT

#define MP_REG_GROUP_ENTRY(n)                                                                            \
  {(ULONG)offsetof(MpStaticConfiguration, Group##n), MpRegGroup##n##Table,                              \
   (ULONG)(sizeof(MpRegGroup##n##Table) / sizeof(MpRegEntry))}

const MpRegGroup MpRegGroups[MP_REG_GROUP_COUNT] = {
    MP_REG_GROUP_ENTRY(0), MP_REG_GROUP_ENTRY(1), MP_REG_GROUP_ENTRY(2), MP_REG_GROUP_ENTRY(3),
    MP_REG_GROUP_ENTRY(4), MP_REG_GROUP_ENTRY(5), MP_REG_GROUP_ENTRY(6), MP_REG_GROUP_ENTRY(7),
};

// The registry value name is the stringized field name, so renaming a field of MpTestConfiguration
// also changes the value that is looked up.
#define MP_TEST_ENTRY(field, def, min, max) \
  {MP_REG_NAME(u"" #field), MP_REG_INTEGER, (ULONG)offsetof(MpTestConfiguration, field), 4, def, min, max, nullptr, nullptr}

// Offsets are relative to MpTestConfiguration, not to the main record. chBandWidth starts at 1, so
// a stored 0 is out of range and yields the default 1.
const MpRegEntry MpTestRegTable[9] = {
    MP_TEST_ENTRY(fixedRate, 0, 0, 3),    MP_TEST_ENTRY(nss, 0, 0, 2),          MP_TEST_ENTRY(chBandWidth, 1, 1, 3),
    MP_TEST_ENTRY(mcs, 0, 0, 9),          MP_TEST_ENTRY(cwmEnable, 0, 0, 1),    MP_TEST_ENTRY(sgiEnable, 0, 0, 1),
    MP_TEST_ENTRY(txSTBCEnable, 0, 0, 1), MP_TEST_ENTRY(rxSTBCEnable, 0, 0, 1), MP_TEST_ENTRY(ldpcEnable, 0, 0, 1),
};
