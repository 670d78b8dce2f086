// MCU link.
