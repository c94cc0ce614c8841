// A client connection's thread: handshake, frame loop, answers.
#include "server/protocol/client.h"

#include <chrono>
#include <vector>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/winsock.h"
#include "kel/serialize/serialize.h"
#include "server/config/errors.h"

namespace tarn {

// Returns a bare new object whose ownership passes to the caller; its thread is already running,
// but it waits for Start.
xIClient* xIClient::Factory(xIClientHost* host, int client_id,
                            const kel::xTCountedPtr<kel::xIClientSocket>& socket) {
  return new xTClient(host, client_id, socket);
}

// Starting the thread here does not start the handshake: Run first blocks until Start or Stop sets
// one of the two events.
xTClient::xTClient(xIClientHost* host, int client_id, const kel::xTCountedPtr<kel::xIClientSocket>& socket)
    : host_(host),
      id_(client_id),
      peer_address_(socket->remote_address()),
      peer_port_(socket->remote_port()),
      answer_mutex_(kel::xIMutex::Factory(false)),
      answer_ready_(kel::xIManualEvent::Factory(false)),
      start_event_(kel::xIManualEvent::Factory(false)),
      stop_event_(kel::xIManualEvent::Factory(false)),
      socket_(socket),
      thread_(kel::xIThread::Factory(this, nullptr, kel::tpNormal)) {
  thread_->Start(0);
  LogPeer("client_start");
}

// Stop's exceptions are swallowed so that Join always runs; the destructor blocks until Run has
// returned.
xTClient::~xTClient() {
  try {
    Stop();
  } catch (...) {
  }
  thread_->Join();
  LogPeer("client_shutdown");
}

void xTClient::LogPeer(const char* key) {
  LogKey(host_->GetLog(), LOG_MESSAGE, 5, key,
         {kel::MsgParam(L"ID", id_), kel::MsgParam(L"ADDR", peer_address_.addr_as_text()),
          kel::MsgParam(L"PORT", peer_port_)});
}

// Releases Run's first wait; until then only Stop can end the thread.
void xTClient::Start() { start_event_->Set(); }

// answering_ is read under the same mutex that SetAwaitedRequest and SendAnswer's guard use, so
// the choice to abort matches the state at the moment stop_event_ is set.
void xTClient::Stop() {
  bool in_socket_wait;
  {
    kel::xTLockGuard guard(answer_mutex_.Get());
    stop_event_->Set();
    in_socket_wait = !answering_;
  }
  // A connection that waits for its answer is woken by the event alone and
  // still sends an answer already posted (bounded by the send time-out);
  // every other wait is on the socket, which the abort ends.
  if (in_socket_wait) socket_->abort();
}

bool xTClient::IsAlive() { return !thread_->IsFinished(); }

// Called with the new number before the host sees the request and with 0 on a time-out; it drops
// any old answer and resets the event so nothing stale is sent, and answering_ stays true until
// SendAnswer's guard clears it, keeping Stop from aborting mid-send.
void xTClient::SetAwaitedRequest(unsigned request_no) {
  kel::xTLockGuard guard(answer_mutex_.Get());
  awaited_ = request_no;
  answering_ = request_no != 0;
  pending_answer_ = kel::xTCountedPtr<xIMessage>();
  answer_ready_->Reset();
}

// awaited_ is cleared on the first matching post, so a second post for the same number, a post
// after a time-out and a post with 0 are all ignored.
void xTClient::PostAnswer(unsigned request_no, const kel::xTCountedPtr<xIMessage>& answer) {
  kel::xTLockGuard guard(answer_mutex_.Get());
  if (request_no == 0 || request_no != awaited_) return;  // not the request that waits
  awaited_ = 0;
  pending_answer_ = answer;
  answer_ready_->Set();
}

// The answer is taken and the event reset under the lock, but sent outside it, so PostAnswer and
// Stop never wait on the socket; an empty answer sends nothing.
void xTClient::SendAnswer() {
  kel::xTCountedPtr<xIMessage> answer;
  {
    kel::xTLockGuard guard(answer_mutex_.Get());
    answer = pending_answer_;
    pending_answer_ = kel::xTCountedPtr<xIMessage>();
    answer_ready_->Reset();
  }
  // However the send ends, the connection is no longer answering.
  struct AnsweringEnds {
    xTClient& c;
    ~AnsweringEnds() {
      kel::xTLockGuard guard(c.answer_mutex_.Get());
      c.answering_ = false;
    }
  } answering_ends{*this};
  if (answer.Get() != nullptr) answer->Send(*socket_);
}

// Results: 0 for a normal end, a stop before start or an expected socket end, 1 for other socket
// errors, 2 for std::exception, 3 for anything else. Only results 2 and 3 raise the error count.
// Any wait result other than 1, the index of start_event_, ends the thread without a handshake.
int xTClient::Run(int) {
  xTLog& log = host_->GetLog();
  const kel::xTMsgParam id(L"ID", id_);
  try {
    const std::vector<kel::xISyncWait*> wait{stop_event_.Get(), start_event_.Get()};
    if (kel::WaitMultiple(wait, nullptr, false) != 1) return 0;
    Handshake();
    FrameLoop();
    return 0;
  } catch (const kel::socket_error& e) {
    // The peer's own end (code 0) and our own stop's abort are no errors.
    if (e.GetSysCode() == 0 || (e.GetSysCode() == kel::WSAEINTR && stop_event_->IsSet())) return 0;
    LogKey(log, LOG_ERROR, 3, "client_err", {id, kel::MsgParam(L"ERR", SysErrorText(e.GetSysCode()))});
    return 1;
  } catch (const std::exception& e) {
    LogKey(log, LOG_ERROR, 3, "client_err", {id, kel::MsgParam(L"ERR", kel::ToWide(e.what()))});
    host_->GetStat()->IncErrorCount();
    return 2;
  } catch (...) {
    LogKey(log, LOG_ERROR, 2, "client_err", {id, kel::MsgParam(L"ERR", LocalizedText("unknown_err"))});
    try {
      host_->GetStat()->IncErrorCount();
    } catch (...) {
    }
    return 3;
  }
}

void xTClient::Handshake() { socket_->handshake(); }

// A negative answer wait is clamped to 0 ms. Empty frames loop back to Receive, and the stop is
// checked again after each frame so a request read during a stop is not handed on.
void xTClient::FrameLoop() {
  const std::vector<kel::xISyncWait*> wait{stop_event_.Get(), answer_ready_.Get()};
  const int answer_wait = host_->GetAnswerWaitTime();
  const std::uint32_t answer_ms = answer_wait < 0 ? 0u : static_cast<std::uint32_t>(answer_wait);
  for (;;) {
    if (stop_event_->IsSet()) return;
    kel::xTCountedPtr<xIMessage> frame;
    try {
      frame = kel::xTCountedPtr<xIMessage>(xIMessage::Receive(*socket_));
    } catch (const msg_error& e) {
      AnswerBadFrame(e);
      return;
    }
    if (frame.Get() == nullptr) continue;
    if (stop_event_->IsSet()) return;
    // Zero means no request is awaited, so it is skipped on wrap-around: with request_count_ at
    // UINT_MAX the first increment gives 0 and the second gives 1.
    const unsigned request_no = ++request_count_ == 0 ? ++request_count_ : request_count_;
    SetAwaitedRequest(request_no);
    // The size is measured before the hand-over because the frame is released right after
    // OnRequest; only large bodies call ReturnFreeMemory after their answer.
    const bool large = frame->GetDataEnd() - frame->GetData() >= static_cast<std::ptrdiff_t>(kLargeBody);
    host_->OnRequest(id_, request_no, frame);
    frame = kel::xTCountedPtr<xIMessage>();
    // 0 is stop_event_ and 1 answer_ready_, by their order in `wait`; any other result is taken as
    // the answer time-out.
    switch (kel::WaitMultiple(wait, &answer_ms, false)) {
      case 0:
        if (answer_ready_->IsSet()) SendAnswer();  // posted before the stop
        return;
      case 1:
        SendAnswer();
        if (large) ReturnFreeMemory();
        break;
      default:
        SetAwaitedRequest(0);  // a late answer is dropped
        throw srv_error(LocalizedText("answer_timeout"));
    }
  }
}

// After the error answer, sending is shut down and incoming bytes are drained until the peer
// closes (receive throws), a stop, or the receive time-out passes; without a time-out the deadline
// is now and the loop never runs.
void xTClient::AnswerBadFrame(const msg_error& e) {
  const std::wstring text = kel::ReplaceParams(
      LocalizedText("bad_client_msg"), {kel::MsgParam(L"ID", id_), kel::MsgParam(L"ERR", kel::ToWide(e.what()))});
  LogText(host_->GetLog(), LOG_ERROR, 3, text);
  kel::xTCountedPtr<xIMessage> answer(xIMessage::Factory(ErrorAnswer));
  kel::xTOutSerialize body;
  body.add_string(kel::ToNarrow(text));
  answer->AppendData(body);
  answer->Send(*socket_);
  socket_->shutdown_send();
  const int* tail = socket_->timeout(kel::kReceiveTimeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tail != nullptr ? *tail : 0);
  kel::socket_packet drop;
  while (!stop_event_->IsSet() && std::chrono::steady_clock::now() < deadline) {
    drop.resize(0);
    socket_->receive(drop);  // throws once the peer has closed
  }
}

}  // namespace tarn
