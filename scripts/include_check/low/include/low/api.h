// The public header of the lower library.
#pragma once
