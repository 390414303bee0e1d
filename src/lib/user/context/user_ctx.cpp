#include "user/context/user_ctx.h"
