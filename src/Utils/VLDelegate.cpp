/*
 * Builds one holder on first call, even when threads race.
 */
#include "Utils/VLDelegate.h"

VLDelegate& VLDelegate::share() {
  static VLDelegate* holder = new VLDelegate();  // never destroyed
  return *holder;
}
