#pragma once
// Wires the connection screens into the application: the USB connect page becomes the main
// window's first page, and the shell's services (bridge servers, protocol session, pull-out
// test) are routed to the device link and the protocol. Also joins the device link to the
// protocol when nothing else has. Call once, before the application starts up.
void VLInstallConnectionUi();

// Gives the developer window its connection pages and guides (also part of
// VLInstallConnectionUi). Its test media come with the window itself (app/developer).
void VLInstallDeveloperPages();
