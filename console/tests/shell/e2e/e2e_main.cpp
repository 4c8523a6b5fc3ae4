// The console with the end-to-end test's commands added: the same entry, shell and embedded interface.
#include "e2e_commands.hpp"
#include "entry/entry.hpp"

int main(int argc, char** argv) { vornale::run(argc, argv, vornale::e2e::dispatch_with_test_commands); }
