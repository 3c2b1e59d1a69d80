// Output frames; written with the worker's start-up.
