// The probe's entry point: the whole start-up and stop is ProbeMain, over the engine's kinds.
#include "app/probe_main.h"

int main(int argc, char** argv) {
  return tessal::app::ProbeMain(argc, argv, tessal::measurement::BlockCatalog::Table());
}
