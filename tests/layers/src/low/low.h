// The lowest layer.
#pragma once
