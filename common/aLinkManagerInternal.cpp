/*
 * The process-wide registry of links is a singly linked list of entries, with the newest at the
 * head, guarded by one mutex made on first use. An entry leaves the list when its last use is
 * released, when it is extracted or when it is retired. The entry and its record are freed only
 * when its last pin drops, and that free runs outside the lock. Ids come from a wrapping counter
 * that skips 0 and any id still registered.
 */
#include "aLinkManagerInternal.h"

#include <climits>
#include <mutex>
#include <new>

#include "aLinkInternal.h"
#include "unix_mutex.h"

namespace {

// count tracks the list length so callers can size buffers without walking it; lockCreations
// exists only to let tests check that the mutex was made once.
struct Links {
  linkItem* head = nullptr;
  uint32_t nextID = 1;
  aMutex* lock = nullptr;
  size_t count = 0;
  int lockCreations = 0;
};

Links _links;
std::once_flag sLockOnce;

aMutex* sLock() {
  // call_once makes the mutex once even when the first calls race from several threads.
  std::call_once(sLockOnce, [] {
    _links.lock = aMutex_Create("aLink_Managed");
    ++_links.lockCreations;
  });
  return _links.lock;
}

// Holds the registry lock for one scope.
class Held {
 public:
  Held() : lock_(sLock()) { aMutex_Lock(lock_); }
  ~Held() { aMutex_Unlock(lock_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  aMutex* lock_;
};

// No entry ever has id 0, so ref 0 matches nothing without a walk.
linkItem* sFindByIDLocked(aLinkRef ref) {
  if (ref == 0) return nullptr;
  for (linkItem* item = _links.head; item != nullptr; item = item->next) {
    if (item->id == ref) return item;
  }
  return nullptr;
}

// Because new entries go to the head, the first match is the newest one.
linkItem* sFindByIdentifierLocked(uint32_t key, uint32_t type) {
  for (linkItem* item = _links.head; item != nullptr; item = item->next) {
    if (item->ident0 == key && item->type == type) return item;
  }
  return nullptr;
}

linkItem* sFindByTridentLocked(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
  for (linkItem* item = _links.head; item != nullptr; item = item->next) {
    if (item->ident0 == ident0 && item->ident1 == ident1 && item->ident2 == ident2) return item;
  }
  return nullptr;
}

// The next free id, wrapping past 2^32 - 1 and skipping 0 and registered ids; 0 when every
// id is taken.
uint32_t sDrawIDLocked() {
  // The bound of 2^32 draws ends the search with 0 when every nonzero id is registered. For
  // example, with nextID at UINT32_MAX that id is tried, then 0 is skipped after the wrap, then 1.
  for (uint64_t tries = 0; tries <= UINT32_MAX; ++tries) {
    uint32_t id = _links.nextID++;
    if (id != 0 && sFindByIDLocked(id) == nullptr) return id;
  }
  return 0;
}

// Walking by pointer-to-pointer removes the entry without a separate previous pointer. An entry
// already off the list is left alone, so count drops only once.
void sUnlinkLocked(linkItem* entry) {
  linkItem** at = &_links.head;
  while (*at != nullptr && *at != entry) at = &(*at)->next;
  if (*at == nullptr) return;
  *at = entry->next;
  entry->next = nullptr;
  entry->registered = false;
  --_links.count;
}

linkItem* sPinLocked(linkItem* entry) {
  if (entry != nullptr) ++entry->pins;
  return entry;
}

// Frees an entry that nobody pins any more.
void sFree(linkItem* entry) {
  // releaseLink runs before the record is deleted. Every caller reaches here after dropping the
  // registry lock.
  if (entry->releaseLink != nullptr && entry->link != nullptr) entry->releaseLink(entry->link);
  delete entry->link;
  delete entry;
}

}  // namespace

aLinkRef sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type) {
  // Allocating with nothrow turns memory failure into a 0 result, and both allocations happen
  // before the lock is taken.
  linkItem* entry = new (std::nothrow) linkItem{};
  aLink* link = new (std::nothrow) aLink{};
  if (entry == nullptr || link == nullptr) {
    delete entry;
    delete link;
    return 0;
  }
  entry->ident0 = ident0;
  entry->ident1 = ident1;
  entry->ident2 = ident2;
  entry->type = type;
  entry->link = link;
  // This first pin belongs to the list itself.
  entry->pins = 1;
  entry->registered = true;
  Held held;
  uint32_t id = sDrawIDLocked();
  if (id == 0) {
    delete link;
    delete entry;
    return 0;
  }
  entry->id = id;
  link->ref = id;
  entry->next = _links.head;
  _links.head = entry;
  ++_links.count;
  return id;
}

aLinkRef sCreate(uint32_t ident0, uint32_t ident1, uint32_t type) {
  return sCreate2(ident0, ident1, 0, type);
}

linkItem* sLookupEntryByID(aLinkRef ref) {
  Held held;
  return sFindByIDLocked(ref);
}

linkItem* sLookupEntryByIdentifier(uint32_t key, uint32_t type) {
  Held held;
  return sFindByIdentifierLocked(key, type);
}

linkItem* sLookupEntryByTrident(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
  Held held;
  return sFindByTridentLocked(ident0, ident1, ident2);
}

aLink* sGetLink(aLinkRef ref) {
  Held held;
  linkItem* entry = sFindByIDLocked(ref);
  return entry != nullptr ? entry->link : nullptr;
}

linkItem* sPinEntryByID(aLinkRef ref) {
  Held held;
  return sPinLocked(sFindByIDLocked(ref));
}

linkItem* sPinEntryByIdentifier(uint32_t key, uint32_t type) {
  Held held;
  return sPinLocked(sFindByIdentifierLocked(key, type));
}

linkItem* sPinEntryByTrident(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
  Held held;
  return sPinLocked(sFindByTridentLocked(ident0, ident1, ident2));
}

void sUnpinEntry(linkItem** entry) {
  if (entry == nullptr || *entry == nullptr) return;
  linkItem* item = *entry;
  *entry = nullptr;
  bool last;
  {
    Held held;
    // The count drops under the lock, but the free happens after the lock is released, so sFree
    // and releaseLink never run under it.
    last = --item->pins == 0;
  }
  if (last) sFree(item);
}

std::vector<linkItem*> sPinEntries() {
  std::vector<linkItem*> pinned;
  for (;;) {
    // Room is made before the lock is taken: nothing allocates under it.
    pinned.reserve(sRegistryCount() + 8);
    Held held;
    if (_links.count > pinned.capacity()) continue;  // more came meanwhile
    for (linkItem* item = _links.head; item != nullptr; item = item->next) pinned.push_back(sPinLocked(item));
    return pinned;
  }
}

aErr sChangeUseCount(linkItem* entry, int delta) {
  if (entry == nullptr) return aErrParam;
  Held held;
  if (!entry->registered) return aErrNotFound;
  // Summing in int avoids 16-bit overflow. For example, 32767 + 1 gives 32768, which returns
  // aErrRange and leaves the count unchanged.
  int count = entry->use_count + delta;
  if (count > INT16_MAX) return aErrRange;
  // Far below any real count; the 16-bit field keeps what it can.
  entry->use_count = static_cast<int16_t>(count < INT16_MIN ? INT16_MIN : count);
  return aErrNone;
}

linkItem* sReleaseUse(aLinkRef ref, bool* found, int* remaining) {
  Held held;
  linkItem* entry = sFindByIDLocked(ref);
  if (found != nullptr) *found = entry != nullptr;
  if (entry == nullptr) {
    if (remaining != nullptr) *remaining = 0;
    return nullptr;
  }
  // A count of 1 goes to 0 and a count of 0 goes to -1; either way the entry is unlinked below.
  // The clamp keeps INT16_MIN from wrapping.
  if (entry->use_count > INT16_MIN) --entry->use_count;
  if (remaining != nullptr) *remaining = entry->use_count;
  if (entry->use_count > 0) return nullptr;
  sUnlinkLocked(entry);
  return entry;
}

aServer* sEntryServer(linkItem* entry) {
  if (entry == nullptr) return nullptr;
  Held held;
  return entry->server;
}

bool sSwapEntryServer(linkItem* entry, aServer* expected, aServer* server) {
  if (entry == nullptr) return false;
  Held held;
  // Comparing and replacing in one lock hold means two racing attachers cannot both succeed.
  if (entry->server != expected) return false;
  entry->server = server;
  return true;
}

linkItem* sExtractEntry(aLinkRef ref) {
  Held held;
  linkItem* entry = sFindByIDLocked(ref);
  if (entry != nullptr) sUnlinkLocked(entry);
  return entry;
}

void sRetireEntry(linkItem** entry, void (*release)(aLink* link)) {
  if (entry == nullptr || *entry == nullptr) return;
  linkItem* item = *entry;
  *entry = nullptr;
  bool last;
  {
    Held held;
    sUnlinkLocked(item);  // nothing when already extracted
    // Setting releaseLink before the pin drops means whichever unpin comes last will run it
    // through sFree.
    item->releaseLink = release;
    last = --item->pins == 0;
  }
  if (last) sFree(item);
}

aMutex* sRegistryLock() { return sLock(); }

int sRegistryLockCreations() {
  Held held;
  return _links.lockCreations;
}

size_t sRegistryCount() {
  Held held;
  return _links.count;
}

// Lets tests start drawing near UINT32_MAX to exercise the wrap and skip.
void sRegistrySetNextID(uint32_t id) {
  Held held;
  _links.nextID = id;
}
