#pragma once
// Numbers from option arguments: "0x" and hexadecimal digits, else a decimal number; what
// follows the number is ignored. A text that is neither gives 0 with errno EINVAL; a number
// sets errno to 0. Values beyond the int range saturate.
int nxStrToInt(const char* text);
float nxStrToFloat(const char* text);
