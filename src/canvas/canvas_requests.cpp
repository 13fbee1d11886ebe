#include "canvas/canvas_requests.h"
