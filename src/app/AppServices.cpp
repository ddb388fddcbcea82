#include "app/AppServices.h"

AppServices& appServices() {
  // Never destroyed: worker threads of the subsystems may still reach it while the process
  // ends.
  static AppServices* services = new AppServices();
  return *services;
}
