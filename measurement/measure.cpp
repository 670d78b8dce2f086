// Measurement cycle.
