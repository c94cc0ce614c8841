// tarnval2: the database server program.
#include "platform/netconn/netconn.h"
#include "server/app/app.h"

int main(int argc, char** argv) {
  try {
    // Drive and network paths of requests and settings reach the mapped folders.
    netconn::InstallPathResolver();
    tarn::xTApp app;
    return app.Run(argc, argv);
  } catch (...) {
    return 2;
  }
}
