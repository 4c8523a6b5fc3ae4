// The console with the end-to-end test's commands added: the same entry, shell and embedded interface.
// VORNALE_E2E_SETUP_FAILS makes the setup hook fail with its value, to check the fatal start-up path.
#include "e2e_commands.hpp"
#include "entry/entry.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* message = std::getenv("VORNALE_E2E_SETUP_FAILS")) {
    vornale::set_setup_hook([text = std::string(message)](vornale::AppHandle&) -> vornale::Result<void> {
      return vornale::fail(text);
    });
  }
  vornale::run(argc, argv, vornale::e2e::dispatch_with_test_commands);
}
