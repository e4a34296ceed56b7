// Stands for a unit of base that calls up into helper: the layer check of a library holding it
// must fail to link.
#include <string>

#include "helper/workdir.h"

std::string layerProbe() { return helper::workFolder(); }
