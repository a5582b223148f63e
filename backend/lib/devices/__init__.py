"""Device tokens: the local device's token and the devices paired through a code."""
