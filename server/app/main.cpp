// tarnval2: the database server program.
#include "platform/netconn/netconn.h"
#include "platform/registry/processor_key.h"
#include "server/app/app.h"
#include "server/protocol/message.h"

int main(int argc, char** argv) {
  try {
    tarn::SetLargeBlockPolicy();
    // Drive and network paths of requests and settings reach the mapped folders.
    netconn::InstallPathResolver();
    // The processor text of the status page reads the registry layer's key.
    registry::InstallProcessorKeyReader();
    tarn::xTApp app;
    return app.Run(argc, argv);
  } catch (...) {
    return 2;
  }
}
