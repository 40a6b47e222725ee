// The helper's entry point.
#include "helper/service/host/service_host.hpp"

int main() { return ferrox::helper::service::host::helperMain(); }
