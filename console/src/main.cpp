// The console program: every console command goes to the command table.
#include "dispatch/dispatcher.hpp"
#include "entry/entry.hpp"

int main(int argc, char** argv) {
  vornale::run(argc, argv, [](vornale::Invoke&& invoke) { return vornale::dispatch_command(std::move(invoke)); });
}
