// Filled in with the module.
