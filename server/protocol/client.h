// One accepted client connection with a thread of its own: it shakes hands
// (TLS), reads one frame at a time, hands it to its host (the listener, which
// queues it for the executors), waits for the answer to that very request
// and sends it, and only then reads the next frame. So a connection has at
// most one request in the server, and answers go back in request order.
//
// Ownership: the listener makes connections with xIClient::Factory and holds
// them in counted references; executors get a counted reference for the
// length of PostAnswer. The connection owns its socket (shared counted
// reference), its thread and its pending answer. The host must outlive it.
//
// Threads: the connection's thread reads and sends; executors call
// PostAnswer; the listener calls Start, Stop, IsAlive and deletes it. The
// answer mutex guards the pending answer, the number of the request awaited
// and the answer-ready event; no socket call is made under it.
//
// Errors: nothing leaves the connection's thread: a bad frame is answered
// and logged, other failures are logged (the socket's own end silently) and
// end the connection. The constructor throws when its objects or its thread
// cannot be made (kel::sync_obj_error, kel::thread_error); the socket is then
// released, which closes it.
#pragma once

#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_socket2/client_socket.h"
#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_thread2/kel_thread2.h"
#include "server/config/log.h"
#include "server/config/stat.h"
#include "server/protocol/message.h"

namespace tarn {

// What a connection uses of its listener.
class xIClientHost {
 public:
  virtual xTLog& GetLog() = 0;
  virtual xIStat* GetStat() = 0;
  // Queues the request and returns at once; request_no is the request's
  // number on its connection, carried to the answer.
  virtual void OnRequest(int client_id, unsigned request_no, const kel::xTCountedPtr<xIMessage>& frame) = 0;
  // Milliseconds a connection waits for its answer.
  virtual int GetAnswerWaitTime() = 0;

 protected:
  ~xIClientHost() = default;
};

class xIClient {
 public:
  static xIClient* Factory(xIClientHost* host, int client_id,
                           const kel::xTCountedPtr<kel::xIClientSocket>& socket);

  // Stops and joins the thread, logs "client_shutdown", closes the socket.
  virtual ~xIClient() = default;
  virtual int GetId() const = 0;
  // Lets the thread begin its work.
  virtual void Start() = 0;
  // Takes the answer to request request_no and wakes the thread; an answer
  // for any other request (one given up, one already answered) is dropped.
  virtual void PostAnswer(unsigned request_no, const kel::xTCountedPtr<xIMessage>& answer) = 0;
  virtual bool IsAlive() = 0;
  // Sets the stop event and aborts the socket's waits, without waiting for
  // the thread: the listener stops every connection before it joins any. A
  // connection waiting for its answer is not aborted: an answer posted before
  // the stop is still sent (bounded by the send time-out), none is waited for.
  virtual void Stop() = 0;
};

class xTClient final : public xIClient, public kel::xIThreadBody {
 public:
  xTClient(xIClientHost* host, int client_id, const kel::xTCountedPtr<kel::xIClientSocket>& socket);
  ~xTClient() override;
  xTClient(const xTClient&) = delete;
  xTClient& operator=(const xTClient&) = delete;

  int GetId() const override { return id_; }
  void Start() override;
  void PostAnswer(unsigned request_no, const kel::xTCountedPtr<xIMessage>& answer) override;
  bool IsAlive() override;
  void Stop() override;

  int Run(int arg) override;

 private:
  void FrameLoop();
  void Handshake();
  // Takes the pending answer (under the answer mutex) and sends it (outside).
  void SendAnswer();
  // After a bad frame: the error answer, the end of the sending side, and
  // the peer's further bytes read and dropped until it closes or the tail
  // time passes, so that the answer is not lost to a reset.
  void AnswerBadFrame(const msg_error& e);
  // The request whose answer the connection waits for (0: none); a
  // pending answer of the one before is dropped.
  void SetAwaitedRequest(unsigned request_no);
  void LogPeer(const char* key);

  xIClientHost* host_;
  int id_;
  kel::inet_address peer_address_;
  int peer_port_;
  kel::xTHolder<kel::xIMutex> answer_mutex_;
  kel::xTHolder<kel::xIManualEvent> answer_ready_;
  kel::xTHolder<kel::xIManualEvent> start_event_;
  kel::xTHolder<kel::xIManualEvent> stop_event_;
  kel::xTCountedPtr<kel::xIClientSocket> socket_;
  kel::xTCountedPtr<xIMessage> pending_answer_;
  unsigned awaited_ = 0;       // under the answer mutex; 0: none
  bool answering_ = false;     // under the answer mutex: from the request to its answer sent
  unsigned request_count_ = 0;  // the connection's thread only
  // Last, so that it is joined before anything else goes.
  kel::xTHolder<kel::xIThread> thread_;
};

}  // namespace tarn
