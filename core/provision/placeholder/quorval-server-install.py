# Stand-in for the server installer, built in when the real one is absent from
# the source tree: it changes nothing on the server and says so.
import json
import sys

sys.stdin.read()
print(json.dumps({"error": "установщик сервера не встроен в эту сборку Quorval"}, ensure_ascii=False), flush=True)
sys.exit(1)
