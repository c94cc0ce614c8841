// The message types of the client protocol: the type byte of a frame's
// header (server/protocol/message.h). Here, below the frame, because the
// dispatch runs a request by its type.
#pragma once

namespace tarn {

enum eTMessageType : int {
  Answer = 1,
  ErrorAnswer = 2,
  ExecSql = 3,
  NextGenValue = 4,
  InitGenValue = 5,
  SaveResult = 6,
  RecordLock = 7,
};

}  // namespace tarn
