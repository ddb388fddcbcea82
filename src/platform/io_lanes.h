#pragma once
// Lanes of their own for the sockets of one kind (the phone service's request sockets).
//
// Sockets are served by a process-wide pool of two I/O threads. When a read completes there,
// the thread that saw the event first wakes the other one to take over the wait for the next
// event, then runs the handler: one more thread wake-up per message. A socket created while an
// IoLaneScope lives on the creating thread is served instead by one of five lanes, each a
// single thread with its own event loop, which waits for the next event itself once the
// handler is done. A new socket takes the lane serving the fewest live sockets, so the five
// request sockets of a pool are read and handled side by side, one lane each.
//
// A handler on a lane must not wait for another socket of the lanes: that socket may be
// served by the same thread.

namespace platform {

class IoLaneScope {
 public:
  IoLaneScope();
  ~IoLaneScope();
  IoLaneScope(const IoLaneScope&) = delete;
  IoLaneScope& operator=(const IoLaneScope&) = delete;

 private:
  bool was_;
};

// Live sockets served by the lanes now: a socket's seat is given back once its state goes,
// after its last handler is done.
int ioLaneSeatsTaken();

}  // namespace platform
