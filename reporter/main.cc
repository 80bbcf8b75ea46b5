// Pelmo, the current-value reporter: serves its one client until the
// connection ends.
#include "reporter/pelmo.h"

int main() { return strovan::RunPelmo(); }
