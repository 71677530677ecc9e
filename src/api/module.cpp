// placeholder: the module definition is pending
