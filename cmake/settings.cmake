# Built-in values that the modules take as parameters. Each can be overridden at configure
# time (-DNAME=value); the defaults are the shipped ones.
