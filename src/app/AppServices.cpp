#include "app/AppServices.h"

AppServices& appServices() {
  static AppServices services;
  return services;
}
