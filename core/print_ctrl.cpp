/*
 * Keeps linked lists of print categories and changes their masks and verbosity, singly or by name.
 * Registering, unregistering and the by-name setters take the installed print lock, check the
 * root's tag, walk the list and release the lock. The list links the callers' own records, so a
 * category has to be unregistered before its memory goes away. Without installed lock callbacks
 * the same walks run unlocked, so yvs_print_setup belongs before concurrent use.
 */
#include "core/print_ctrl.h"

yvs_print_ctrl_root yvs_print_ctrl_static_root = {0, nullptr, YVS_PRINT_CTRL_ROOT_TAG};
yvs_print_globals yvs_print_global = {};

namespace {

// The print lock as taken: the callbacks are captured so that the release matches the acquisition.
struct PrintLock {
  yvs_print_lock_fn unlock;
  PVOID lock_object;
};

PrintLock PrintLockAcquire() {
  PrintLock held = {nullptr, nullptr};
  // Both callbacks are needed: a lock that could not be released is not taken, and the empty
  // result makes the release do nothing.
  if (yvs_print_global.lock != nullptr && yvs_print_global.unlock != nullptr) {
    held.unlock = yvs_print_global.unlock;
    held.lock_object = yvs_print_global.lock_object;
    yvs_print_global.lock(held.lock_object);
  }
  return held;
}

VOID PrintLockRelease(const PrintLock& held) {
  if (held.unlock != nullptr) held.unlock(held.lock_object);
}

// A null root means the static one; a wrong tag gives null, on which the callers leave the list
// alone.
yvs_print_ctrl_root* ValidRoot(yvs_print_ctrl_root* root) {
  if (root == nullptr) root = &yvs_print_ctrl_static_root;
  return root->tag == YVS_PRINT_CTRL_ROOT_TAG ? root : nullptr;
}

// A null name matches every category; a category without a name matches nothing else.
bool NameMatches(const yvs_print_ctrl* category, PCSTR name) {
  if (name == nullptr) return true;
  return category->name != nullptr && std::strcmp(category->name, name) == 0;
}

}  // namespace

VOID yvs_print_setup(yvs_print_sink_fn sink, yvs_print_lock_fn lock, yvs_print_lock_fn unlock, PVOID lock_object) {
  // This return also keeps the installed lock callbacks. Replacing a sink takes a call with a null
  // sink first.
  if (yvs_print_global.sink != nullptr && sink != nullptr) return;
  yvs_print_global.sink = sink;
  if (lock != nullptr && unlock != nullptr && lock_object != nullptr) {
    yvs_print_global.lock = lock;
    yvs_print_global.unlock = unlock;
    yvs_print_global.lock_object = lock_object;
  } else {
    yvs_print_global.lock = nullptr;
    yvs_print_global.unlock = nullptr;
    yvs_print_global.lock_object = nullptr;
  }
}

VOID yvs_print_set_register_cb(yvs_print_register_cb_fn callback) { yvs_print_global.register_cb = callback; }

VOID yvs_print_ctrl_register(yvs_print_ctrl_root* root, yvs_print_ctrl* category) {
  if (category == nullptr) return;
  bool again = false;
  PrintLock held = PrintLockAcquire();
  if (yvs_print_ctrl_root* r = ValidRoot(root)) {
    // A category already on the list would be linked to itself and every later walk would never end.
    for (const yvs_print_ctrl* c = r->head; c != nullptr && !again; c = c->next) again = c == category;
    if (!again) {
      category->next = r->head;
      r->head = category;
      r->count++;
    }
  }
  PrintLockRelease(held);
  // Called after the release, so the routine can itself use the by-name setters without taking the
  // print lock twice.
  if (!again && yvs_print_global.register_cb != nullptr) yvs_print_global.register_cb(category);
}

int yvs_print_ctrl_unregister(yvs_print_ctrl_root* root, yvs_print_ctrl* category) {
  if (category == nullptr) return 1;
  int result = 1;
  PrintLock held = PrintLockAcquire();
  if (yvs_print_ctrl_root* r = ValidRoot(root)) {
    // Walking the links instead of the nodes lets the head be unlinked like any other entry.
    for (yvs_print_ctrl** link = &r->head; *link != nullptr; link = &(*link)->next) {
      if (*link == category) {
        *link = category->next;
        category->next = nullptr;
        r->count--;
        result = 0;
        break;
      }
    }
  }
  PrintLockRelease(held);
  return result;
}

// Takes no lock itself, because yvs_print_mask_set_by_name calls it with the print lock held.
VOID yvs_print_mask_set(yvs_print_ctrl* category, ULONG bit, BOOLEAN on) {
  if (category == nullptr || bit >= YVS_PRINT_CTRL_MAX_BIT) return;
  const ULONGLONG mask = 1ULL << bit;
  if (on) {
    category->category_mask |= mask;
  } else {
    category->category_mask &= ~mask;
  }
}

VOID yvs_print_mask_set_by_name(yvs_print_ctrl_root* root, PCSTR name, ULONG bit, BOOLEAN on) {
  if (bit > YVS_PRINT_CTRL_MAX_BIT) return;
  PrintLock held = PrintLockAcquire();
  if (yvs_print_ctrl_root* r = ValidRoot(root)) {
    for (yvs_print_ctrl* c = r->head; c != nullptr; c = c->next) {
      if (NameMatches(c, name)) yvs_print_mask_set(c, bit, on);
    }
  }
  PrintLockRelease(held);
}

VOID yvs_print_verb_set_by_name(yvs_print_ctrl_root* root, PCSTR name, ULONG verbosity) {
  PrintLock held = PrintLockAcquire();
  if (yvs_print_ctrl_root* r = ValidRoot(root)) {
    for (yvs_print_ctrl* c = r->head; c != nullptr; c = c->next) {
      if (NameMatches(c, name)) c->verbosity = verbosity;
    }
  }
  PrintLockRelease(held);
}
