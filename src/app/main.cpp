// tavikdesk: hands control to the application loop and returns its result.
#include "app/AppMain.h"
#include "platform/bulk_memory.h"

int main(int argc, char** argv) {
  platform::configureAllocator();  // before any thread starts
  return tavikAppMain(argc, argv);
}
