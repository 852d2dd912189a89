# Stand-in for the server network hook, built in when the real one is absent
# from the source tree. The stand-in installer never places it.
import sys

sys.exit(0)
