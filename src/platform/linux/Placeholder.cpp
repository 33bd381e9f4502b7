namespace tevorin::platform::linux_impl {}
