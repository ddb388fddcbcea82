// tavikdesk: hands control to the application loop and returns its result.
#include "app/AppMain.h"

int main(int argc, char** argv) { return tavikAppMain(argc, argv); }
