# The tests run with at most two threads.
options(zelmo.threads = 2L)
