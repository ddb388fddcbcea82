#pragma once
// The program entry's body: creates the application and its delegate, runs the start-up
// sequence and the event loop, and returns the loop's result. Takes no options.
int tavikAppMain(int argc, char** argv);
