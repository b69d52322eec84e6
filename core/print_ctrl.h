// Print control of the 802.11 stack: named print categories, each with a 64-bit category mask and a verbosity,
// kept on a root list. The framework attach installs the print sink, the lock callbacks over a spin lock and the
// routine that applies registry settings to each category as it registers.
#pragma once

#include <cstdarg>

#include "platform/kernel/kernel.h"

#define YVS_PRINT_CTRL_ROOT_TAG 0xC001BABEu
#define YVS_PRINT_CTRL_MAX_BIT 64u

// One print category, owned by the code that registers it.
typedef struct yvs_print_ctrl {
  ULONGLONG category_mask;  // bit n enables category n
  ULONG verbosity;
  PCSTR name;
  struct yvs_print_ctrl* next;
} yvs_print_ctrl;

typedef struct yvs_print_ctrl_root {
  ULONG count;
  yvs_print_ctrl* head;
  ULONG tag;  // YVS_PRINT_CTRL_ROOT_TAG, else the root is not touched
} yvs_print_ctrl_root;

// The root used whenever a caller passes none.
extern yvs_print_ctrl_root yvs_print_ctrl_static_root;

typedef VOID (*yvs_print_sink_fn)(PCSTR format, va_list args);
typedef VOID (*yvs_print_lock_fn)(PVOID lock_object);
typedef VOID (*yvs_print_register_cb_fn)(yvs_print_ctrl* category);

// What the framework attach installed.
typedef struct yvs_print_globals {
  yvs_print_sink_fn sink;
  yvs_print_lock_fn lock;
  yvs_print_lock_fn unlock;
  PVOID lock_object;
  yvs_print_register_cb_fn register_cb;
} yvs_print_globals;
extern yvs_print_globals yvs_print_global;

// Installs the print sink and, when all three are given, the lock callbacks and their lock object. An installed
// sink is kept when a new non-null one is offered; a null sink replaces it.
VOID yvs_print_setup(yvs_print_sink_fn sink, yvs_print_lock_fn lock, yvs_print_lock_fn unlock, PVOID lock_object);
// The routine called with each category after it registered.
VOID yvs_print_set_register_cb(yvs_print_register_cb_fn callback);

// Pushes the category at the head of the root's list and calls the registration routine; a category already on
// the list is left where it is (and the routine is not called again).
VOID yvs_print_ctrl_register(yvs_print_ctrl_root* root, yvs_print_ctrl* category);
// 0 when the category was found and unlinked; 1 for a null category, an invalid root or an unknown category.
int yvs_print_ctrl_unregister(yvs_print_ctrl_root* root, yvs_print_ctrl* category);

// Sets or clears bit `bit` (0 to 63) of the category mask.
VOID yvs_print_mask_set(yvs_print_ctrl* category, ULONG bit, BOOLEAN on);
// Applies yvs_print_mask_set to every category of that name (every category for a null name).
VOID yvs_print_mask_set_by_name(yvs_print_ctrl_root* root, PCSTR name, ULONG bit, BOOLEAN on);
VOID yvs_print_verb_set_by_name(yvs_print_ctrl_root* root, PCSTR name, ULONG verbosity);
