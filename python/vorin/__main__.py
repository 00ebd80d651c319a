"""``python3 -m vorin``: the vorin command."""

from .cli import main

raise SystemExit(main())
