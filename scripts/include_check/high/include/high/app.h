// The public header of the upper library.
#pragma once
