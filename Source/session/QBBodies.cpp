#include "session/QBBodies.h"

void Quaybell::Installation::installSessionBodies() {
  installAgentConnection();
  installApplicationInformation();
  installSessionASN();
}
