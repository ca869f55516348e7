#pragma once
#include <mutex>

struct aMutex;

// The message library ends itself at exit: its own exit handler closes every socket still open
// and ends its context, under whatever thread still uses them. A program may end with links
// running (it returns from main holding them); this makes sure that by then none of them uses
// the library.

// Registers, once per process, the handler that ends every link server and stops every client
// link still running when the program ends. It is made to run before the message library's own
// handler, which the library registers as it initialises: so this initialises the library
// first. Called before anything of the library is made for a server or a client stream.
void _aLink_EndAtExitOnce();

// True once that handler has begun: no server or client stream may start after it.
bool _aLink_EndingAtExit();

// Takes lock for the handler, waiting a bounded time: false when its holder did not let go.
// It only tries the lock, so no wait of the handler orders it after a lock the thread holds.
bool _aLink_LockAtExit(std::mutex& lock);

// Tells the handler which filter lock this thread holds while it runs a user filter (NULL
// when the filter returns): a filter that ends the program never returns to let it go, so the
// handler does.
void _aLink_RunningFilter(aMutex* filterLock);

// Held while a client link is made and while any link is released: the handler cannot see a
// link that is not yet registered, nor one already taken off the registry, whose threads and
// stream still run. The handler waits (bounded) for the work under way; work that begins while
// it runs waits for it, and then finds the links stopped and the servers gone. Nested holds on
// one thread (a release that releases the device link behind it) count as one.
class LinkWorkAtExit {
 public:
  LinkWorkAtExit();
  ~LinkWorkAtExit();
  LinkWorkAtExit(const LinkWorkAtExit&) = delete;
  LinkWorkAtExit& operator=(const LinkWorkAtExit&) = delete;
};
